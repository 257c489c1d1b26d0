// The build-time packer: a page that refers to a path the table does not hold fails the build.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Each test works on its own copy of the project's pages, so it can spoil a page without touching
// the source tree; the process id in the directory's name keeps test processes running at the same
// time apart.
class PackPages : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmorin-pack-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy(fs::path(VELMORIN_SOURCE_DIR) / "pages", dir_ / "pages", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Adds to the end, so the page keeps its own references and the added text is the only change. A
  // name not in the copy creates a new file instead of failing.
  void append(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / "pages" / file, std::ios::app) << text;
  }

  // Runs the packer; gives its exit status and leaves its error output in `output_`.
  int pack() {
    std::string cmd = std::string("'") + PACK_PAGES + "' '" + (dir_ / "pages").string() + "' '" +
                      (dir_ / "out").string() + "' 2>'" + (dir_ / "err.txt").string() + "'";
    int status = std::system(cmd.c_str());
    std::ifstream in(dir_ / "err.txt");
    output_.assign(std::istreambuf_iterator<char>(in), {});
    // std::system gives a wait status, not an exit code. Without a normal exit the result is -1,
    // which matches neither the 0 nor the 1 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::string output_;
};

TEST_F(PackPages, PacksTheProjectsPages) {
  ASSERT_EQ(pack(), 0) << output_;
  EXPECT_TRUE(fs::exists(dir_ / "out" / "asset_data.cpp"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "built_in.cpp"));
}

TEST_F(PackPages, FailsOnAReferenceOutsideTheTable) {
  struct Case {
    const char* file;
    const char* text;
    const char* missing;
  };
  // The expected path is the resolved one: in assets/, ./helpers-00000000.js becomes
  // /assets/helpers-00000000.js and ../picture.png becomes /picture.png, while /favicon.ico?v=2
  // loses its query.
  const Case cases[] = {
      {"strip.html", "<script type=\"module\" src=\"/assets/missing-00000000.js\"></script>\n",
       "/assets/missing-00000000.js"},
      {"assets/strip-C6sAdZPn.js", "\nimport { x } from './helpers-00000000.js';\n",
       "/assets/helpers-00000000.js"},
      {"assets/event-BQZ5yVA6.js", "\nconst m = () => import('/assets/lazy.js');\n", "/assets/lazy.js"},
      {"assets/strip-C8j1WQaQ.css", "\n.x { background: url(\"../picture.png\"); }\n", "/picture.png"},
      {"index.html", "<link rel=\"icon\" href='/favicon.ico?v=2'>\n", "/favicon.ico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh copy for each case; otherwise the bad reference of the case before would still be
    // there and could fail the pack by itself.
    TearDown();
    SetUp();
    append(c.file, c.text);
    EXPECT_EQ(pack(), 1);
    EXPECT_NE(output_.find(std::string("refers to ") + c.missing + ", which is not in the asset table"),
              std::string::npos)
        << output_;
  }
  // Other origins and data: addresses are no paths of the table.
  TearDown();
  SetUp();
  append("assets/strip-C8j1WQaQ.css", "\n.y { background: url(data:image/png;base64,AAAA); }\n");
  append("strip.html", "<a href=\"velmorin-desktop://window/settings\"></a>\n");
  EXPECT_EQ(pack(), 0) << output_;
}

}  // namespace
