#pragma once
// The engine's process-wide state, set up in one place.

namespace tvx {

// Sets the process-wide state in this order: the grey weights, the default memory threshold of
// file-backed containers, the convolution preset list, the LZW coder hooks, then the format registry and
// the memory limit of one decode; then libcurl's global state (every HTTP client of the program, the URL
// loader's and the update check's, needs it, and its set-up is not safe beside other threads); then the
// allocator's settings for image work (freed picture memory kept for the next file).
// Both programs, the test programs and the fuzzers call it first, before any other thread starts; calls
// after the first do nothing.
void StartEngine();

}  // namespace tvx
