// NSBundle: a directory of code and resources, described by its Info.plist.
#include <Foundation/Foundation.h>

#include <plist/plist.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The bundle's paths are plain strings, joined as std::filesystem joins a
// relative path: the launch needs no more of a path than that, and every
// filesystem call adds to the app's start-up.
std::string joined(const std::string& directory, std::string_view relative) {
    std::string path = directory;
    if (!path.ends_with('/')) {
        path += '/';
    }
    path += relative;
    return path;
}

objc::Strong makeString(const std::string& bytes) {
    return objc::Strong::received(objc_msgSend<id>(
        objc_getClass("NSString"), sel_registerName("stringWithUTF8String:"), bytes.c_str()));
}

std::optional<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string contents;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (count < 0 && errno != EINTR) {
            int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (count > 0) {
            contents.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return contents;
}

const char* stringValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return nullptr;
    }
    return plist_get_string_ptr(node, nullptr);
}

// What the bundle needs from its Info.plist.
struct Info {
    bool usable = false;  // read, parsed, and a dictionary at the root
    std::string codeFile;
    std::optional<std::string> principalClass;
};

// Reports what is wrong with the Info.plist, if anything; the answer is
// usable only when nothing is. The code file stays empty unless the
// Info.plist names one.
Info readInfoPlist(const std::string& directory) {
    Info info;
    std::string plistPath = joined(directory, "Info.plist");
    std::optional<std::string> xml = readFile(plistPath);
    if (!xml) {
        NSLog("cannot read the bundle's Info.plist %s: %s", plistPath.c_str(), std::strerror(errno));
        return info;
    }
    plist_t parsed = nullptr;
    if (xml->size() <= UINT32_MAX) {
        plist_from_xml(xml->data(), static_cast<std::uint32_t>(xml->size()), &parsed);
    }
    std::unique_ptr<void, decltype(&plist_free)> root(parsed, plist_free);
    if (root == nullptr) {
        NSLog("the bundle's Info.plist %s is not an XML property list", plistPath.c_str());
        return info;
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        NSLog("the bundle's Info.plist %s does not hold a dictionary", plistPath.c_str());
        return info;
    }
    info.usable = true;
    if (const char* executable = stringValue(root.get(), "CFBundleExecutable");
        executable != nullptr && *executable != '\0') {
        // The code file lies inside the bundle, even when named with leading
        // separators.
        std::string_view relative = executable;
        relative.remove_prefix(std::min(relative.find_first_not_of('/'), relative.size()));
        info.codeFile = joined(directory, relative);
    }
    if (const char* name = stringValue(root.get(), "NSPrincipalClass")) {
        info.principalClass = name;
    }
    return info;
}

// The code file when the Info.plist names none: the directory's name less
// its extension.
std::string codeFileNamedAfter(const std::string& directory) {
    fs::path named = fs::path(directory).lexically_normal();
    if (!named.has_filename()) {
        named = named.parent_path();
    }
    return joined(directory, named.stem().native());
}

Info readInfo(const std::string& directory) {
    Info info = readInfoPlist(directory);
    if (info.codeFile.empty()) {
        info.codeFile = codeFileNamedAfter(directory);
    }
    return info;
}

// As std::filesystem makes a path absolute: an absolute one stays as it is.
std::string absolute(const std::string& path) {
    return path.starts_with('/') ? path : fs::absolute(path).string();
}

// What a bundle knows of its code. Loaded code never goes away (a linked
// library stays, and load never closes what it opened), so once seen loaded
// it need not be looked for again.
enum class Code { unknown, loaded, failedToLoad };

struct Bundle final : objc_object {
    Bundle(Class cls, const std::string& givenPath)
        : objc_object(cls),
          path(makeString(givenPath)),
          directory(absolute(givenPath)) {}

    // A plain lock rather than std::call_once: the lock's functions are in
    // use already, and the launch pays for every new one.
    const Info& info() {
        std::lock_guard lock(infoMutex_);
        if (!info_) {
            info_ = readInfo(directory);
        }
        return *info_;
    }

    // The path exactly as given, for bundlePath.
    const objc::Strong path;
    // Made absolute when the bundle is made, so that a later change of the
    // working directory does not move the bundle.
    const std::string directory;
    // A failed load is remembered so that principalClass neither retries
    // nor reports the failure a second time.
    std::atomic<Code> code{Code::unknown};

private:
    std::mutex infoMutex_;
    std::optional<Info> info_;  // never changed once read
};

// Only bundles made here are instances of NSBundle.
Bundle& asBundle(id self) {
    return static_cast<Bundle&>(*self);
}

// The kernel mapped the executable, and dlopen neither counts it as loaded
// nor can load it again.
bool isExecutable(const std::string& file) {
    std::error_code error;
    return fs::equivalent(file, "/proc/self/exe", error);
}

// Whether a loaded library goes by exactly this name, as a library that the
// executable links does by the path the system loader found it at. dlopen
// would match that name too, at many times the cost.
bool isMappedUnderName(const std::string& file) {
    auto hasName = [](dl_phdr_info* info, std::size_t, void* name) {
        const char* loaded = info->dlpi_name;
        return loaded != nullptr && std::strcmp(loaded, static_cast<const char*>(name)) == 0 ? 1 : 0;
    };
    return dl_iterate_phdr(hasName, const_cast<char*>(file.c_str())) != 0;
}

// glibc matches the file against those already loaded by its identity, not
// by its name, so a link or another spelling of the path counts.
bool isMapped(const std::string& file) {
    if (isMappedUnderName(file)) {
        return true;
    }
    if (void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(handle);
        return true;
    }
    dlerror();  // the reason is of no interest; leave no stale error behind
    return isExecutable(file);
}

id mainBundle(id, SEL) {
    // Made once and never released: the main bundle lives as long as the
    // process, past the static destructors.
    static const id bundle = []() -> id {
        char executable[PATH_MAX];
        ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
        if (length == static_cast<ssize_t>(sizeof executable)) {
            length = -1;  // cut short
            errno = ENAMETOOLONG;
        }
        if (length < 0) {
            NSLog("cannot find the running executable: %s", std::strerror(errno));
            return nullptr;
        }
        // The kernel's record is an absolute path without redundant
        // separators: its parent is all before the last one, or the root.
        std::string_view path(executable, static_cast<std::size_t>(length));
        std::string directory(path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)));
        return new Bundle(objc_getClass("NSBundle"), directory);
    }();
    return bundle;
}

id bundleWithPath(id self, SEL, id path) {
    const char* given = objc_msgSend<const char*>(path, sel_registerName("UTF8String"));
    struct stat status {};
    if (given == nullptr || *given == '\0' || ::stat(given, &status) != 0 ||
        !S_ISDIR(status.st_mode)) {
        return nullptr;
    }
    return objc_autoreleaseReturnValue(new Bundle(static_cast<Class>(self), given));
}

id bundlePath(id self, SEL) {
    return asBundle(self).path.get();
}

bool codeIsLoaded(Bundle& bundle) {
    if (bundle.code == Code::loaded) {
        return true;
    }
    if (!isMapped(bundle.info().codeFile)) {
        return false;
    }
    bundle.code = Code::loaded;
    return true;
}

bool isLoaded(id self, SEL) {
    return codeIsLoaded(asBundle(self));
}

// glibc maps a library's segments without checking that the file holds
// them, and the first touch of a page past the end of the file kills the
// process. Anything that is not such a cut-short library is left to dlopen
// to judge.
bool endsBeforeItsSegments(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool cut = false;
    struct stat status {};
    ElfW(Ehdr) header{};
    if (::fstat(fd, &status) == 0 &&
        ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32) &&
        header.e_phentsize == sizeof(ElfW(Phdr))) {
        auto size = static_cast<std::uint64_t>(status.st_size);
        for (unsigned i = 0; i < header.e_phnum && !cut; ++i) {
            ElfW(Phdr) segment{};
            auto at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
            cut = ::pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment) ||
                  (segment.p_type == PT_LOAD &&
                   (segment.p_filesz > size || segment.p_offset > size - segment.p_filesz));
        }
    }
    ::close(fd);
    return cut;
}

bool loadCode(Bundle& bundle) {
    const std::string& file = bundle.info().codeFile;
    bool loaded = false;
    if (isExecutable(file)) {
        loaded = true;
    } else if (endsBeforeItsSegments(file)) {
        NSLog("cannot load the bundle's code %s: the file ends before the segments it maps",
              file.c_str());
    } else if (dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) != nullptr) {
        loaded = true;  // never closed: the classes that the code registered stay in use
    } else {
        NSLog("cannot load the bundle's code %s: %s", file.c_str(), dlerror());
    }
    bundle.code = loaded ? Code::loaded : Code::failedToLoad;
    return loaded;
}

bool load(id self, SEL) {
    return loadCode(asBundle(self));
}

Class principalClass(id self, SEL) {
    Bundle& bundle = asBundle(self);
    const Info& info = bundle.info();
    if (!info.usable) {
        return nullptr;  // reported when the Info.plist was read
    }
    if (!info.principalClass) {
        NSLog("the bundle at %s names no NSPrincipalClass string in its Info.plist",
              bundle.directory.c_str());
        return nullptr;
    }
    if (bundle.code == Code::failedToLoad || (!codeIsLoaded(bundle) && !loadCode(bundle))) {
        return nullptr;  // reported by load
    }
    Class cls = objc_getClass(info.principalClass->c_str());
    if (cls == nullptr) {
        NSLog("the bundle at %s names NSPrincipalClass %s, but no class has that name",
              bundle.directory.c_str(), info.principalClass->c_str());
    }
    return cls;
}

[[gnu::constructor]] void registerNSBundle() {
    Class cls = objc_registerClass("NSBundle", nullptr);
    class_addClassMethod(cls, sel_registerName("mainBundle"), mainBundle);
    class_addClassMethod(cls, sel_registerName("bundleWithPath:"), bundleWithPath);
    class_addMethod(cls, sel_registerName("bundlePath"), bundlePath);
    class_addMethod(cls, sel_registerName("isLoaded"), isLoaded);
    class_addMethod(cls, sel_registerName("load"), load);
    class_addMethod(cls, sel_registerName("principalClass"), principalClass);
}

}  // namespace
