// The maker's identity as every device description of ours carries it.
#pragma once

namespace qnet {

// Manufacturer and manufacturer URL that every device description starts with.
constexpr const char* kDefaultManufacturer = "Quellon Amplifiers, Inc.";
constexpr const char* kMakerWebAddress = "http://www.quellon-amplifiers.com/";

// The maker's name as the maker's devices publish it in their Product
// service (ManufacturerName); control points know the maker's devices by it.
constexpr const char* kProductManufacturerName = "Quellon Amplifiers";

// The maker's domain name with its dots written as hyphens, for the maker's
// own service types and IDs ("urn:<token>:service:...").
constexpr const char* kMakerDomainToken = "quellon-amplifiers-com";

}  // namespace qnet
