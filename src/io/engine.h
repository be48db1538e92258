#pragma once
// The engine's process-wide state, set up in one place.

namespace tvx {

// Sets the process-wide state in this order: the grey weights, the default memory threshold of
// file-backed containers, the convolution preset list, the LZW coder hooks, then the format registry and
// the memory limit of one decode.
// Both programs call it first, before any other thread starts; calls after the first do nothing.
void StartEngine();

}  // namespace tvx
