#pragma once
// Fixtures and the independent command-line readers the parser tests check our output with.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/pdf_objects.h"
#include "support/temp_home.h"
#include "util/ids.h"
#include "util/text.h"

namespace velmora::testing {

inline std::string fixture(const std::string& name) {
  return read_file(std::string(VELMORA_TEST_DATA) + "/parsers/" + name);
}

/// A scratch directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() : m_dir(std::filesystem::temp_directory_path() / ("velmora-parsers-" + uuid4())) {
    std::filesystem::create_directories(m_dir);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(m_dir / name, std::ios::binary) << bytes;
    return m_dir / name;
  }
  const std::filesystem::path& path() const { return m_dir; }

 private:
  std::filesystem::path m_dir;
};

/// Limits the address space of the calling process (a death-test child) to `megabytes`, so
/// that an allocation a hostile input asks for fails instead of taking the machine's memory.
inline void limit_memory(unsigned long long megabytes) {
  rlimit limit{megabytes << 20, megabytes << 20};
  ::setrlimit(RLIMIT_AS, &limit);
}

/// The bytes of a zip archive that python's zipfile writes: `body` is python run with `z`, a
/// ZipFile open for writing with deflate, and `zipfile` imported.
inline std::string python_zip(const std::string& body) {
  ScratchDir dir;
  const auto script = dir.write("make_zip.py",
                                "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', "
                                "zipfile.ZIP_DEFLATED)\n" +
                                    body + "\nz.close()\n");
  const auto out = dir.path() / "out.zip";
  auto r = run_command(system_python() + " " + script.string() + " " + out.string());
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(out.string());
}

/// A minimal word-processing package whose main part is `document_xml`.
inline std::string python_docx(const std::string& document_xml_expression) {
  return python_zip(
      "z.writestr('[Content_Types].xml', '<Types/>')\n"
      "z.writestr('word/document.xml', " +
      document_xml_expression + ")");
}

/// Runs the PDF fixture tool (backend/tests/data/parsers/pdf_parts_tool.py) with `args`
/// (paths quoted by the caller) and returns the bytes of the file it wrote to `out`.
inline std::string pdf_parts_tool(const std::string& args, const std::filesystem::path& out) {
  const std::string tool = std::string(VELMORA_TEST_DATA) + "/parsers/pdf_parts_tool.py";
  auto r = run_command(system_python() + " '" + tool + "' " + args, Stderr::Keep);
  EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
  return read_file(out.string());
}

/// The PDF with text in every part the fixture tool knows (see its "parts" command).
inline std::string pdf_with_every_part(const ScratchDir& dir, const std::string& name = "parts.pdf") {
  const auto out = dir.path() / name;
  return pdf_parts_tool("parts '" + out.string() + "'", out);
}

}  // namespace velmora::testing
