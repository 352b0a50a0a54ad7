/*
 * Builds and recognises update package names, checks names and versions before they join a path,
 * turns version texts into numbers for comparison, and reads the installed version and serial
 * number from unit files found through UnitPath. LatestPackageVersion filters an index with
 * NamesUpdatePackage and cuts the version out of the last match.
 */
#include "common/updatepackage.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/textsplit.h"
#include "common/unitpath.h"

namespace Common {

const char kUpdatePackagePrefix[] = "8416-update-";
const char kUpdatePackageSuffix[] = ".tar.gpg";

namespace {

const char* const kSoftwareVersion = "0.81";
const char* const kVersionFile = "/version";
const char* const kHostnameFile = "/etc/hostname";

const std::string kPrefix = kUpdatePackagePrefix;
const std::string kSuffix = kUpdatePackageSuffix;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool HoldsPathBreak(const std::string& text) {
    // The explicit length 4 keeps the NUL in the set; the plain literal would end before it.
    return text.find_first_of(std::string("/\n\r\0", 4)) != std::string::npos;
}

}  // namespace

std::string UpdatePackageName(const std::string& version) { return kPrefix + version + kSuffix; }

bool NamesUpdatePackage(const std::string& text) {
    size_t stem = text.find(kPrefix);
    if (stem == std::string::npos) return false;
    // ".*." leaves at least one character before "tar"; one more sits between "tar" and "gpg".
    for (size_t tar = text.find("tar", stem + kPrefix.size() + 1); tar != std::string::npos;
         tar = text.find("tar", tar + 1)) {
        // For "8416-update-1.tar.gpg" the search starts at 13, finds "tar" at 14, and 14 + 7 = 21
        // fits the length, with "gpg" at 18.
        if (tar + 7 <= text.size() && text.compare(tar + 4, 3, "gpg") == 0) return true;
    }
    return false;
}

std::string LatestPackageVersion(const std::string& index) {
    std::string kept;
    for (const std::string& line : SplitAt(index, '\n')) {
        if (!NamesUpdatePackage(line)) continue;
        if (!kept.empty()) kept += '\n';
        kept += line;
    }
    // Each kept line holds the prefix, so the last "-update-" lies in the last kept line and the
    // substring runs only to its end.
    size_t at = kept.rfind("-update-");
    if (at == std::string::npos) return std::string();
    std::string version = kept.substr(at + 8);
    size_t tar = version.find(".tar");
    if (tar != std::string::npos) version.erase(tar);
    std::string clean;
    for (char c : version)
        if (c != '\n' && c != '\r') clean += c;
    return clean;
}

bool UpdatePackageNameUsable(const std::string& name) {
    return name.size() >= kPrefix.size() + kSuffix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 && !HoldsPathBreak(name);
}

bool UpdateVersionUsable(const std::string& version) { return !version.empty() && !HoldsPathBreak(version); }

std::string WithoutFirstNoCase(std::string text, const std::string& part) {
    auto at = std::search(text.begin(), text.end(), part.begin(), part.end(),
                          [](char a, char b) { return Lower(a) == Lower(b); });
    if (at != text.end()) text.erase(at, at + static_cast<std::string::difference_type>(part.size()));
    return text;
}

// Text not starting with a number reads as 0, so such a candidate is never newer than an installed
// version of 0 or more.
double VersionValue(const std::string& text) { return std::atof(text.c_str()); }

bool IsNewerVersion(const std::string& candidate, const std::string& installed) {
    return VersionValue(candidate) > VersionValue(installed);
}

float PackageVersionValue(std::string name) {
    // For example "8416-Update-0.9.TAR.gpg" loses both parts despite the letter case and reads as
    // 0.9f.
    return static_cast<float>(VersionValue(WithoutFirstNoCase(WithoutFirstNoCase(name, kPrefix), kSuffix)));
}

std::string GetSoftwareVersion() { return kSoftwareVersion; }

std::string InstalledVersion() {
    std::ifstream in(UnitPath(kVersionFile));
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

std::string SerialNumber() {
    std::ifstream in(UnitPath(kHostnameFile), std::ios::binary);
    if (!in) return std::string();
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const size_t dash = name.rfind('-');
    if (dash != std::string::npos) name.erase(0, dash + 1);
    name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
    return name;
}

}  // namespace Common
