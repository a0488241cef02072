#pragma once
// How the process's allocator is set up.

namespace velmora {

/// Keeps large blocks that were freed for the next request instead of handing them back to
/// the system at once. Detection and OCR build buffers of several megabytes per document
/// (word lists, per-character tables, page images); returned and re-requested each time, every
/// page of them is faulted in again, and on virtual machines that took a third of detection's
/// time. Memory still goes back: blocks above the limits below, and everything at once where a
/// long job ends (malloc_trim after OCR). Call first thing in main().
void tune_allocator();

}  // namespace velmora
