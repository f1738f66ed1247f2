// An engine framework for tests. One source, built into several frameworks
// that each misbehave in one way (TEST_ENGINE_BEHAVIOUR) under their own
// class name (TEST_ENGINE_CLASS), so that several can live in one process.
//
// Its application main writes what it received on standard output, a line
// each, the arguments in hex so that any byte can be compared:
//   argc=<n>  arg=<hex>...  vector=process|other  argv0=libc|other
//   header=own|other|none
// With TEST_ENGINE_TRACE naming a file, it records the runtime's operations
// from its load on and writes them there when the process exits.
#include "Trace.h"

#include <objc/runtime.h>

#include <link.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

enum class Behaviour {
    Normal,                    // an engine with no app controller yet
    WithAppController,         // an engine that already has one
    NullInstance,              // getInstance answers null
    NoGetInstance,             // the class does not answer getInstance
    ThrowsInGetInstance,
    ThrowsInSetExecuteHeader,
    ThrowsInApplicationMain,
};
constexpr Behaviour behaviour = Behaviour::TEST_ENGINE_BEHAVIOUR;
constexpr const char* className = TEST_ENGINE_CLASS;

struct Recording {
    Recording() {
        if (const char* file = std::getenv("TEST_ENGINE_TRACE")) {
            path = file;
            trace.start();
        }
    }
    ~Recording() {
        if (!path.empty()) {
            trace.stop();
            std::ofstream(path) << trace.text();
        }
    }
    std::string path;
    Trace trace;
};

class Engine final : public objc_object {
public:
    explicit Engine(Class cls) : objc_object(cls) {
        if (behaviour == Behaviour::WithAppController) {
            // Any object will do: only whether there is one matters.
            appController = new objc_object(cls);
        }
    }
    ~Engine() override { objc_release(appController); }

    id appController = nullptr;
};

[[noreturn]] void fail(SEL sel) {
    throw std::runtime_error(std::string(className) + " " + sel_getName(sel) + " failed on purpose");
}

int findExecutableHeader(dl_phdr_info* info, size_t, void* result) {
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
            *static_cast<ElfW(Addr)*>(result) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            break;
        }
    }
    return 1;  // the first object reported is the executable
}

std::string hex(const char* text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// --- Methods

id getInstance(id cls, SEL sel) {
    if (behaviour == Behaviour::ThrowsInGetInstance) {
        fail(sel);
    }
    if (behaviour == Behaviour::NullInstance) {
        return nullptr;
    }
    return objc_autoreleaseReturnValue(new Engine(reinterpret_cast<Class>(cls)));
}

id appController(id self, SEL) { return static_cast<Engine*>(self)->appController; }

const void* executeHeader = nullptr;

void setExecuteHeader(id, SEL sel, const void* header) {
    if (behaviour == Behaviour::ThrowsInSetExecuteHeader) {
        fail(sel);
    }
    executeHeader = header;
}

void runApplicationMain(id, SEL sel, int argc, char** argv) {
    if (behaviour == Behaviour::ThrowsInApplicationMain) {
        fail(sel);
    }
    std::string out = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) {
        out += "arg=" + hex(argv[i]) + "\n";
    }
    // Before main changes anything, the environment follows the argument
    // vector that the kernel laid out; and the C library kept argv[0].
    out += std::string("vector=") + (argv + argc + 1 == environ ? "process" : "other") + "\n";
    out += std::string("argv0=") + (argc > 0 && argv[0] == program_invocation_name ? "libc" : "other") + "\n";
    ElfW(Addr) own = 0;
    dl_iterate_phdr(findExecutableHeader, &own);
    out += std::string("header=") +
           (executeHeader == nullptr ? "none"
            : reinterpret_cast<ElfW(Addr)>(executeHeader) == own ? "own" : "other") + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

Recording recording;

[[gnu::constructor]] void registerClass() {
    Class cls = objc_registerClass(className, nullptr);
    if (behaviour != Behaviour::NoGetInstance) {
        class_addClassMethod(cls, sel_registerName("getInstance"), getInstance);
    }
    class_addMethod(cls, sel_registerName("appController"), appController);
    class_addMethod(cls, sel_registerName("setExecuteHeader:"), setExecuteHeader);
    class_addMethod(cls, sel_registerName("runUIApplicationMainWithArgc:argv:"), runApplicationMain);
}

}  // namespace
