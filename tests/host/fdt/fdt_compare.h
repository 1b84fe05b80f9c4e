// Call-by-call comparison of our device-tree library with Debian's libfdt.
#pragma once
#include <string>
#include <vector>

#include "tests/host/fdt/fdt_corpus.h"

namespace fdt_test {

struct Mismatches {
  std::vector<std::string> items;
  void add(const std::string& s) {
    if (items.size() < 20) items.push_back(s);
  }
  std::string text() const {
    std::string s;
    for (const auto& i : items) s += i + "\n";
    return s;
  }
};

// Every read call over one tree: check_header, next_node (with and without depth) and
// next_tag from every offset, get_name, path_offset over every node's path and bad
// paths, subnode_offset, getprop with and without a length, the reservation block.
// max_offsets bounds the offsets tried, limit the nodes and names taken from the tree.
void compare_reads(const Blob& tree, Mismatches& m, int max_offsets = 4096, size_t limit = 48);

// Node paths and property names found in a tree (through libfdt).
struct TreeNames {
  std::vector<int> nodes;
  std::vector<std::string> paths;
  std::vector<std::string> node_names;
  std::vector<std::string> prop_names;
};
TreeNames tree_names(const uint8_t* tree, size_t limit = 48);

}  // namespace fdt_test
