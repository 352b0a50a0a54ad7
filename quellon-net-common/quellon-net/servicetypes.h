// Service types and IDs of this unit's device and of the maker's other
// devices. The maker's own are "urn:", the maker's domain token
// (qnet::kMakerDomainToken), ":service:" or ":serviceId:", the name and,
// for a type, ":1".
#pragma once

#include <string>

// The OpenHome Product service.
extern const std::string PRODUCT_SERVICE_TYPE;
extern const std::string PRODUCT_SERVICE_ID;

// The maker's device service, which this unit publishes.
extern const std::string QUELLONNETDEVICE_SERVICE_TYPE;
extern const std::string QUELLONNETDEVICE_SERVICE_ID;

// Services of the maker's other devices.
extern const std::string QUELLONNET_SERVICE_TYPE;
extern const std::string QUELLONNET_SERVICE_ID;
extern const std::string QUELLONNETAMPLIFIER_SERVICE_TYPE;
extern const std::string QUELLONNETAMPLIFIER_SERVICE_ID;
