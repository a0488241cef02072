#pragma once
// The program's version. Its one home is the file VERSION at the top of the repository; the
// build hands it to version.cpp alone, so no other object depends on it.
namespace velmora {

/// "0.1.0"-style version of this build.
const char* version();

}  // namespace velmora
