#pragma once
// Where the program's own read-only files are: the front end, the built-in recogniser's model
// and the component worker script. A build uses the source tree it was built from; an
// installed program ({prefix}/bin/velmora) uses {prefix}/share/velmora.
#include <filesystem>

namespace velmora {

/// The root the files below are taken from: VELMORA_APP_ROOT when set (a tree laid out like
/// the sources), else {prefix}/share/velmora when the running program lives in {prefix}/bin
/// and that directory exists, else the source tree of the build.
std::filesystem::path app_root_dir();

/// The built front end (index.html and assets/).
std::filesystem::path front_end_dir();
/// The built-in name recogniser's model file.
std::filesystem::path ner_model_path();
/// The Python side of the component worker.
std::filesystem::path component_worker_script();

}  // namespace velmora
