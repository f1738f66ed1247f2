// Foundation services on top of the object runtime: strings and bundles.
//
// Everything here is reached by messages; the C++ functions below are only
// for what a message cannot express (constant strings, log lines).
//
// NSString: immutable text, a sequence of bytes, usually UTF-8.
//   + stringWithUTF8String:(const char*) -> id
//         A new string holding a copy of the bytes, autoreleased; null for a
//         null argument.
//   - UTF8String -> const char*
//         The bytes, NUL-terminated; valid as long as the string lives.
//   - stringByAppendingString:(id) -> id
//         A new string, autoreleased: the receiver followed by the argument,
//         nothing inserted, removed or normalised. A null argument throws
//         std::invalid_argument.
//
// NSBundle: a directory of code and resources.
//   + mainBundle -> id
//         The bundle of the running executable: the directory that holds
//         it, found from the kernel's record of the process's executable,
//         never from argv[0], the working directory or the environment. It
//         lives as long as the process. Null, after one line on standard
//         error, when that record cannot be read.
//   + bundleWithPath:(id) -> id
//         A new bundle for the directory at that path, autoreleased; null
//         when the path is null, empty, missing or not a directory.
//   - bundlePath -> id
//         The bundle directory's full path, an NSString.
//   - isLoaded -> bool
//         True when the bundle's code file is mapped in the process, however
//         it came to be: a library that the executable links counts.
//   - load -> bool
//         Loads the code file by its absolute path and answers whether it is
//         loaded. On failure, writes one line on standard error naming the
//         file and the loader's reason. Loaded code stays for the life of the
//         process.
//   - principalClass -> Class
//         The registered class that the Info.plist's NSPrincipalClass names,
//         loading the code first if needed. Null, after one line on standard
//         error saying why, when the Info.plist is missing or malformed, has
//         no such key, names no registered class, or the code will not load.
//
// A bundle's Info.plist is an XML property list in the bundle directory. Its
// CFBundleExecutable names the code file inside the directory; without it,
// the code file is the directory's name less its extension. The bundle reads
// its Info.plist once, when first needed.
#pragma once

#include <objc/runtime.h>

/// Answers the program-lifetime NSString for a string literal: retain and
/// release leave it alone and it is never destroyed. The same literal gives
/// the same object.
id NSConstantString(const char* literal);

/// Writes one line on standard error: the program's name, a colon, and the
/// printf-style message. Bytes of the message that are not printable ASCII
/// are written as \xHH, so that a path with a line break in it still makes
/// one line.
[[gnu::format(printf, 1, 2)]] void NSLog(const char* format, ...);
