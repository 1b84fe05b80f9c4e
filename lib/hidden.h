// Included before every target C++ source: declarations are hidden by default,
// so position-independent code reaches them PC-relative, without GOT entries.
#pragma GCC visibility push(hidden)
