// Instruction counter for qemu-user: adds the length of every translation
// block to a total each time the block runs. With "profile=FILE" it also
// writes one line per translated block: "<start pc hex> <instructions> <runs>".
// The few entry points used are declared here (QEMU's plugin ABI, version 1).
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Counts executed guest instructions by hooking block translation: the install entry point parses
// the options and registers two callbacks, the translation callback plants inline adds in each
// block, and the exit callback writes the sums. The adds work through raw pointers, so total and
// the list nodes must stay in place until exit.
typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };
typedef void (*tb_trans_cb)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*udata_cb)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, tb_trans_cb cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, udata_cb cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

struct block_count {
  uint64_t pc;
  uint64_t insns;
  uint64_t runs;
  struct block_count* next;
};

static uint64_t total;
static char out_path[4096];
static char profile_path[4096];
static struct block_count* blocks;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  // The add is planted here but executes on each run of the block: 5 instructions run 3 times add
  // 15 to total.
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, n);
  if (profile_path[0] == 0) return;
  // calloc starts runs at 0. A block translated again gets a new node, so one pc can appear on
  // several profile lines.
  struct block_count* b = calloc(1, sizeof(*b));
  b->pc = qemu_plugin_tb_vaddr(tb);
  b->insns = n;
  b->next = blocks;
  blocks = b;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->runs, 1);
}

static void on_end(qemu_plugin_id_t id, void* userdata) {
  (void)id, (void)userdata;
  // Without out= the total goes to stderr, which is left open below.
  FILE* f = out_path[0] ? fopen(out_path, "w") : stderr;
  if (f == NULL) return;
  fprintf(f, "%" PRIu64 "\n", total);
  if (f != stderr) fclose(f);
  if (profile_path[0] == 0) return;
  FILE* p = fopen(profile_path, "w");
  if (p == NULL) return;
  // Nodes come newest first, and a block translated but never run is left out.
  for (struct block_count* b = blocks; b != NULL; b = b->next)
    if (b->runs) fprintf(p, "%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", b->pc, b->insns, b->runs);
  fclose(p);
}

// dest must hold 4096 bytes, as both path buffers do. Longer values are cut to 4095 characters,
// and a repeated key keeps its last value.
static void copy_value(char* dest, const char* arg, const char* key) {
  const size_t k = strlen(key);
  if (strncmp(arg, key, k) == 0) snprintf(dest, 4096, "%s", arg + k);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t* info,
                                                               int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    copy_value(out_path, argv[i], "out=");
    copy_value(profile_path, argv[i], "profile=");
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_end, NULL);
  return 0;
}
