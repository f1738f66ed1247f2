// Helpers shared by the Foundation tests.
#pragma once

#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace foundation_test {

namespace fs = std::filesystem;

inline SEL sel(const char* name) {
    return sel_registerName(name);
}

/// A pool pushed for the life of a fixture, so that autoreleased answers go
/// before the test ends and the sanitizer sees any that leak.
class Pool {
public:
    Pool() : token_(objc_autoreleasePoolPush()) {}
    ~Pool() { objc_autoreleasePoolPop(token_); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    void* token_;
};

/// A fresh directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "foundation-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline objc::Strong makeString(const char* bytes) {
    return objc::Strong::received(
        objc_msgSend<id>(objc_getClass("NSString"), sel("stringWithUTF8String:"), bytes));
}

inline std::string text(id string) {
    const char* bytes = objc_msgSend<const char*>(string, sel("UTF8String"));
    return bytes != nullptr ? bytes : "<null>";
}

inline objc::Strong bundleWithPath(const std::string& path) {
    objc::Strong string = makeString(path.c_str());
    return objc::Strong::received(
        objc_msgSend<id>(objc_getClass("NSBundle"), sel("bundleWithPath:"), string.get()));
}

inline std::string bundlePath(id bundle) {
    return text(objc_msgSend<id>(bundle, sel("bundlePath")));
}

/// What `action` writes on standard error.
template <typename Action>
std::string stderrOf(Action&& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

/// Names each test of a table after its case's `name`.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& test) const {
        return test.param.name;
    }
};

inline long lineCount(const std::string& output) {
    return std::count(output.begin(), output.end(), '\n');
}

}  // namespace foundation_test
