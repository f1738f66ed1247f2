// A sample engine: enough of one to show that the launcher handed it the
// process. Its application main reports what it was given and returns.
#include <objc/runtime.h>

#include <link.h>

#include <cstdio>
#include <string>

namespace {

class AppController final : public objc_object {
public:
    using objc_object::objc_object;
};

class Engine final : public objc_object {
public:
    using objc_object::objc_object;
    ~Engine() override { objc_release(appController); }

    id appController = nullptr;           // strong; made by the application main
    const void* executeHeader = nullptr;  // as handed over, never read through
};

Engine* engineOf(id self) { return static_cast<Engine*>(self); }

// The ELF header of the process's executable: the first object that
// dl_iterate_phdr reports is the executable, and its header lies at the
// start of the segment that maps file offset 0.
int findExecutableHeader(dl_phdr_info* info, size_t, void* result) {
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
            *static_cast<const void**>(result) =
                reinterpret_cast<const void*>(info->dlpi_addr + segment.p_vaddr);
            break;
        }
    }
    return 1;  // the executable is all we need
}

const void* executableHeader() {
    const void* header = nullptr;
    dl_iterate_phdr(findExecutableHeader, &header);
    return header;
}

// One argument on one line: bytes that are not printable ASCII, and the
// backslash that introduces the escapes, are written as \xHH.
std::string printable(const char* argument) {
    std::string text;
    for (const char* p = argument; *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        }
    }
    return text;
}

void report(int argc, char** argv, const void* header) {
    std::printf("Engine started with %d argument%s:\n", argc, argc == 1 ? "" : "s");
    for (int i = 0; i < argc; ++i) {
        std::printf("  %s\n", printable(argv[i]).c_str());
    }
    const char* verdict = header == nullptr                ? "none was given"
                          : header == executableHeader() ? "this executable's own ELF header"
                                                           : "not this executable's ELF header";
    std::printf("Executable header: %s\n", verdict);
    std::fflush(stdout);
}

// --- Methods

id getInstance(id, SEL) {
    // One engine per process, made on first request.
    static objc::Strong instance(new Engine(objc_getClass("Engine")));
    return objc_autoreleaseReturnValue(objc_retain(instance.get()));
}

id appController(id self, SEL) { return engineOf(self)->appController; }

void setExecuteHeader(id self, SEL, const void* header) { engineOf(self)->executeHeader = header; }

void runUIApplicationMain(id self, SEL, int argc, char** argv) {
    Engine* engine = engineOf(self);
    if (engine->appController == nullptr) {
        engine->appController = new AppController(objc_getClass("EngineAppController"));
    }
    report(argc, argv, engine->executeHeader);
}

[[gnu::constructor]] void registerClasses() {
    objc_registerClass("EngineAppController", nullptr);
    Class engine = objc_registerClass("Engine", nullptr);
    class_addClassMethod(engine, sel_registerName("getInstance"), getInstance);
    class_addMethod(engine, sel_registerName("appController"), appController);
    class_addMethod(engine, sel_registerName("setExecuteHeader:"), setExecuteHeader);
    class_addMethod(engine, sel_registerName("runUIApplicationMainWithArgc:argv:"), runUIApplicationMain);
}

}  // namespace
