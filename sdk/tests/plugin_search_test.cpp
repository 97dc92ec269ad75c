// No input makes the decoder load a shared library. The library's plugin
// path holds, alone in its directory, a stand-in plugin that leaves a mark
// in a file whenever it is loaded; damaged and foreign bytes are decoded,
// and the mark never appears.
//
// The library reads its plugin path from the environment once, as it
// starts: the variable is set here before anything calls it. Each test runs
// in a process of its own under ctest.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <hdf5.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvalin/codec.hpp"
#include "korvalin/navfile.hpp"
#include "support.hpp"

namespace korvalin {
namespace {

const bool plugin_path_set = [] {
    setenv("HDF5_PLUGIN_PATH", KORVALIN_TEST_PLUGIN_DIR, 1);
    return true;
}();

const std::string kPlugin = std::string(KORVALIN_TEST_PLUGIN_DIR) + "/libkorvalin_mark.so";

// Points the stand-in plugin at a mark file of its own for one test.
class PluginSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_path_set);
        ASSERT_TRUE(std::filesystem::exists(kPlugin)) << kPlugin;
        setenv("KORVALIN_PLUGIN_MARK", mark_.c_str(), 1);
    }
    void TearDown() override { unsetenv("KORVALIN_PLUGIN_MARK"); }

    bool marked() const { return std::filesystem::exists(mark_); }

    testing::TempDirectory dir_{"korvalin-plugin-mark"};
    std::string mark_ = dir_.file("mark");
};

std::vector<std::uint8_t> valid_file() {
    NavFile file;
    file.points.push_back(NavPoint{testing::gps_fix(51.5, -0.1, testing::kT0), std::nullopt});
    auto bytes = write_nav_file(file);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The detector works: loading the stand-in leaves the mark.
TEST_F(PluginSearch, TheStandInLeavesItsMarkWhenLoaded) {
    void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    dlclose(handle);
    EXPECT_TRUE(marked());
}

// The threat is real where the library has file connectors: a file image it
// cannot open, opened past the decoder, makes it load every plugin on its
// path.
TEST_F(PluginSearch, TheLibraryAloneLoadsThePluginsOnItsPathAfterAFailedOpen) {
#if !H5_VERSION_GE(1, 12, 0)
    GTEST_SKIP() << "HDF5 " << H5_VERS_INFO << " has no file connectors to look for";
#else
    std::vector<std::uint8_t> bytes = text_bytes("not an hdf5 file");
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    ASSERT_GE(fapl, 0);
    ASSERT_GE(H5Pset_fapl_core(fapl, 4096, false), 0);
    ASSERT_GE(H5Pset_file_image(fapl, bytes.data(), bytes.size()), 0);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t file = H5Fopen("korvalin-plugin-search-probe", H5F_ACC_RDONLY, fapl);
    EXPECT_LT(file, 0);
    if (file >= 0) H5Fclose(file);
    H5Pclose(fapl);
    EXPECT_TRUE(marked());
#endif
}

struct Damage {
    const char* name;
    std::vector<std::uint8_t> (*make)(std::vector<std::uint8_t> valid);
};

const Damage kDamages[] = {
    {"NotHdf5", [](std::vector<std::uint8_t>) { return text_bytes("not an hdf5 file"); }},
    {"TruncatedToItsSignature", [](std::vector<std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.begin() + 8); }},
    {"TruncatedToItsSuperblock", [](std::vector<std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.begin() + 96); }},
    {"TruncatedToHalf", [](std::vector<std::uint8_t> b) { b.resize(b.size() / 2); return b; }},
    {"TruncatedByOneByte", [](std::vector<std::uint8_t> b) { b.pop_back(); return b; }},
    {"SuperblockVersionDamaged", [](std::vector<std::uint8_t> b) { b.at(8) = 0x7F; return b; }},
    {"SignatureDamaged", [](std::vector<std::uint8_t> b) { b.at(1) = 'X'; return b; }},
};

TEST_F(PluginSearch, NoDamagedOrForeignInputMakesTheDecoderLoadAPlugin) {
    const std::vector<std::uint8_t> valid = valid_file();
    ASSERT_FALSE(valid.empty());
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        auto result = read_nav_file(damage.make(valid));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
        EXPECT_FALSE(marked());
    }
    auto result = read_nav_file(valid);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(marked());
}

// What the decoder leaves of the plugin path: a library of the module's
// own keeps it empty for good; the system's shared library, which other code
// in the process uses, gets it back as it was, after every decode.
TEST_F(PluginSearch, ThePluginPathAfterADecode) {
#if !KORVALIN_HDF5_PRIVATE
    const std::string second = "/korvalin-test/no-such-plugin-directory";
    ASSERT_GE(H5PLappend(second.c_str()), 0);
#endif
    auto result = read_nav_file(text_bytes("not an hdf5 file"));
    ASSERT_FALSE(result);
    unsigned count = 0;
    ASSERT_GE(H5PLsize(&count), 0);
#if KORVALIN_HDF5_PRIVATE
    EXPECT_EQ(count, 0u);
#else
    std::vector<std::string> paths;
    for (unsigned i = 0; i < count; ++i) {
        std::string path(4096, '\0');
        const ssize_t length = H5PLget(i, path.data(), path.size());
        ASSERT_GT(length, 0);
        path.resize(static_cast<std::size_t>(length));
        paths.push_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{KORVALIN_TEST_PLUGIN_DIR, second}));
#endif
    EXPECT_FALSE(marked());
}

}  // namespace
}  // namespace korvalin
