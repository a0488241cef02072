#pragma once
// How the process's allocator is set up.

namespace velmora {

/// Keeps large blocks that were freed for the next request instead of handing them back to
/// the system at once. Detection and OCR build buffers of several megabytes per document
/// (word lists, per-character tables, page images); returned and re-requested each time, every
/// page of them is faulted in again, and on virtual machines that took a third of detection's
/// time. Memory still goes back: blocks above the limits, and everything once the work is over
/// (release_memory_when_idle, and malloc_trim after OCR). Call first thing in main().
void tune_allocator();

/// Notes that work which held large buffers has just ended. Once a second has passed without
/// another such note, a background thread hands the free memory of every heap back to the
/// system, so that what tune_allocator keeps for reuse during work does not stay with an idle
/// program.
void release_memory_when_idle();

}  // namespace velmora
