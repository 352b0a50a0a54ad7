// Update packages and the unit's identity: the package file names
// ("8416-update-<version>.tar.gpg"), version texts and their comparison, the
// installed version (/version) and the serial number (/etc/hostname). Plain
// functions and file reads that log nothing, shared by the update layer and
// the launcher.
#pragma once

#include <string>

namespace Common {

extern const char kUpdatePackagePrefix[];  // "8416-update-"
extern const char kUpdatePackageSuffix[];  // ".tar.gpg"

// The package file of a version: prefix, version, suffix.
std::string UpdatePackageName(const std::string& version);

// Whether `text` holds a package name as the basic regular expression
// "8416-update-.*.tar.gpg" finds it (its dots match any character).
bool NamesUpdatePackage(const std::string& text);

// The version named by the last line of a server's index that names a
// package (prefix and ".tar..." cut off, line ends dropped); "" when no line
// names one.
std::string LatestPackageVersion(const std::string& index);

// A package name may become part of a path only with the prefix and the
// suffix and without '/', a line end or NUL; a version text only when it is
// not empty and holds none of those.
bool UpdatePackageNameUsable(const std::string& name);
bool UpdateVersionUsable(const std::string& version);

// `text` without the first occurrence of `part`, letter case ignored.
std::string WithoutFirstNoCase(std::string text, const std::string& part);

// A version text as a number, as atof reads it: "1.10" is 1.1, below 1.9.
double VersionValue(const std::string& text);
// Whether `candidate` is a higher version than `installed`.
bool IsNewerVersion(const std::string& candidate, const std::string& installed);
// The version of a package name as the USB stick check compares versions,
// in single precision: the first prefix and suffix removed (letter case
// ignored), the rest read as a number.
float PackageVersionValue(std::string name);

// The version of this software as built ("0.81"); the unit's /version file
// names the installed package (InstalledVersion).
std::string GetSoftwareVersion();

// The first line of /version (the installed software), "" without one.
std::string InstalledVersion();

// The unit's serial number: the host name in /etc/hostname after its last
// '-', without line ends; "" when the file cannot be read.
std::string SerialNumber();

}  // namespace Common
