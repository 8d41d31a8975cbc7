#pragma once
// The end of the process for camera upload. The status model, the checksum queue and the
// camera uploader live for the whole process and run work on threads of their own; a
// program that returns from main must end that work first, or a queue thread may still
// run while the program's statics are destroyed.

namespace kavlo {

// Stops the three engines in the order they call one another (status model, checksum
// queue, uploader): each stops taking work, lets the work already queued run and ends
// its threads. Requests in flight are cancelled; their files are sent again at the next
// start. Engines never made are not made. Call once, on the main thread, before main
// returns; the engines do nothing afterwards.
void shutdownCameraUpload();

}  // namespace kavlo
