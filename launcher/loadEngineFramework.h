// Finding, loading and starting the engine framework inside the app bundle.
#pragma once

#include <objc/runtime.h>

/// Where the engine framework lies, after the main bundle's path.
inline constexpr char EngineFrameworkPathSuffix[] = "/Frameworks/EngineFramework.framework";

/// Finds the engine framework at the main bundle's path followed by
/// EngineFrameworkPathSuffix, loads its code unless it is loaded already,
/// and answers the engine instance that the framework's principal class
/// gives, handed back autoreleased: take it with
/// objc_retainAutoreleasedReturnValue as the very next call. Before answering,
/// hands the engine this executable's own header, while the engine has no
/// app controller yet.
///
/// Answers null, reporting nothing itself, when any step answers null: no
/// bundle at that path, no principal class, or no instance. Catches nothing:
/// an exception from the framework passes through, after the references held
/// at that moment have been released.
id loadEngineFramework();
