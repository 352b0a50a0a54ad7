/*
 * Keeps input values by argument position, parallel to the description's argument list, so that
 * setting and listing arguments both walk that list while the output slots stay unused.
 */
#include "quellon-net-common/engine/remoteaction.h"

#include "quellon-net-common/engine/resultcodes.h"

namespace qnet {

RemoteAction::RemoteAction(DeviceReference device, const RemoteService& service,
                           const ActionDescription& description)
    : device_(std::move(device)),
      service_(service),
      description_(description),
      inputValues_(description.arguments.size()) {}

int RemoteAction::SetArgumentValue(const std::string& name, const std::string& value) {
    for (size_t i = 0; i < description_.arguments.size(); ++i) {
        const ArgumentDescription& argument = description_.arguments[i];
        // Only an input argument matches, so naming an output fails; with duplicate names the
        // first input wins.
        if (argument.input && argument.name == name) {
            inputValues_[i] = value;
            return kSuccess;
        }
    }
    return kFailure;
}

std::vector<std::pair<std::string, std::string>> RemoteAction::GetInputArguments() const {
    std::vector<std::pair<std::string, std::string>> arguments;
    for (size_t i = 0; i < description_.arguments.size(); ++i)
        if (description_.arguments[i].input)
            arguments.emplace_back(description_.arguments[i].name, inputValues_[i]);
    return arguments;
}

void RemoteAction::SetError(int code, std::string description) {
    errorCode_ = code;
    errorDescription_ = std::move(description);
}

}  // namespace qnet
