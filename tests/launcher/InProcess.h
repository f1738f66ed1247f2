// For tests that run the loader and the entry point inside the test process.
#pragma once

#include "AppBundle.h"

#include <objc/runtime.h>

#include <filesystem>
#include <string>

/// The app bundle whose framework holds the test engine built for
/// `behaviour`. A framework's code can be loaded only once per process (its
/// classes are registered once), so each is made once and shared.
const AppBundle& sharedAppBundle(const std::string& behaviour);

/// While it lives, the main bundle answers `path` to bundlePath, so that the
/// loader looks for the engine framework below it.
class MainBundlePath {
public:
    explicit MainBundlePath(const std::filesystem::path& path) : MainBundlePath(path.string()) {}
    explicit MainBundlePath(std::string path);
    ~MainBundlePath();
    MainBundlePath(const MainBundlePath&) = delete;
    MainBundlePath& operator=(const MainBundlePath&) = delete;
};

/// While it lives, every bundle answers `loaded` to isLoaded.
class BundlesAnswerIsLoaded {
public:
    explicit BundlesAnswerIsLoaded(bool loaded);
    ~BundlesAnswerIsLoaded();
    BundlesAnswerIsLoaded(const BundlesAnswerIsLoaded&) = delete;
    BundlesAnswerIsLoaded& operator=(const BundlesAnswerIsLoaded&) = delete;
};

/// An NSString's text.
std::string textOf(id string);
