/*
 * Parses a service description with libxml2 into action names and a state-variable table, keeps
 * each variable's value as text behind a mutex, and pushes changes of evented variables to the
 * GUPnP service objects on the engine thread. SetSCPDXML builds the new table completely before it
 * takes the lock, so a failed parse leaves what was held untouched. SetStateVariable stores the
 * value under the lock, then posts a task that notifies every instance. Each instance's
 * query-variable signal reads the held text through OnQueryVariable.
 */
#include "quellon-net-common/engine/service.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginethread.h"
#include "quellon-net-common/engine/glibtext.h"
#include "quellon-net-common/engine/resultcodes.h"

namespace qnet {

namespace {

// Matches element nodes only, so text, comments and white space between elements are skipped while
// walking children.
bool IsElement(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Returns the first direct child element with that name; deeper descendants are not searched.
const xmlNode* FindChild(const xmlNode* parent, const char* name) {
    for (const xmlNode* child = parent->children; child != nullptr; child = child->next)
        if (IsElement(child, name)) return child;
    return nullptr;
}

// The element's text with surrounding white space removed.
std::string TrimmedText(const xmlNode* node) {
    // The content joins the text of all descendants; null becomes empty text, and it is copied
    // before the buffer is freed.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    // Example: "\n  Volume \t" gives first 3 and last non-blank 8, so substr(3, 6) yields
    // "Volume".
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ChildText(const xmlNode* parent, const char* name) {
    const xmlNode* child = FindChild(parent, name);
    // A missing child and an empty one both give "".
    return child != nullptr ? TrimmedText(child) : "";
}

// A value as it goes out in an event or a query answer (GUPnP escapes it):
// cleaned as the description's texts are, since configured values may hold
// any bytes.
void SetOutgoingText(GValue* value, const std::string& text) {
    // The value is initialized here as a string, so it must arrive unset.
    g_value_init(value, G_TYPE_STRING);
    g_value_set_string(value, ValidUtf8(text).c_str());
}

}  // namespace

Service::Service(std::string type, std::string id, std::string name)
    : type_(std::move(type)), id_(std::move(id)), name_(std::move(name)) {}

int Service::SetSCPDXML(const std::string& scpd) {
    // No network access and no entity expansion while parsing: the text is ours,
    // but the parser must not reach out whatever it holds.
    xmlDoc* doc = xmlReadMemory(scpd.data(), static_cast<int>(scpd.size()), "scpd.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Text that cannot be parsed fails before anything held is touched.
    if (doc == nullptr) return kFailure;
    const xmlNode* root = xmlDocGetRootElement(doc);
    // The root must be an scpd element with a serviceStateTable child; an actionList is optional.
    const xmlNode* stateTable =
        root != nullptr && IsElement(root, "scpd") ? FindChild(root, "serviceStateTable") : nullptr;
    if (stateTable == nullptr) {
        xmlFreeDoc(doc);
        return kFailure;
    }

    std::vector<std::string> actionNames;
    if (const xmlNode* actionList = FindChild(root, "actionList")) {
        for (const xmlNode* action = actionList->children; action != nullptr; action = action->next)
            if (IsElement(action, "action")) actionNames.push_back(ChildText(action, "name"));
    }
    std::vector<StateVariable> variables;
    std::map<std::string, size_t> index;
    for (const xmlNode* node = stateTable->children; node != nullptr; node = node->next) {
        if (!IsElement(node, "stateVariable")) continue;
        StateVariable variable;
        variable.name = ChildText(node, "name");
        xmlChar* sendEvents = xmlGetProp(node, reinterpret_cast<const xmlChar*>("sendEvents"));
        // A missing sendEvents attribute counts as evented; only the exact text "no" turns
        // eventing off, so "NO" still events.
        variable.evented =
            sendEvents == nullptr || std::strcmp(reinterpret_cast<char*>(sendEvents), "no") != 0;
        xmlFree(sendEvents);
        // Unnamed variables and later duplicates are dropped: the first declaration of a name
        // wins, and index maps that name to its position in variables.
        if (variable.name.empty() || index.count(variable.name) != 0) continue;
        index[variable.name] = variables.size();
        variables.push_back(std::move(variable));
    }
    xmlFreeDoc(doc);

    // The swap replaces description, actions and table together; the new variables start with
    // empty values.
    std::lock_guard<std::mutex> guard(mutex_);
    scpd_ = scpd;
    actionNames_ = std::move(actionNames);
    variables_ = std::move(variables);
    variableIndex_ = std::move(index);
    return kSuccess;
}

int Service::SetStateVariable(const std::string& name, const std::string& value) {
    std::shared_ptr<EngineThread> engine;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = variableIndex_.find(name);
        // An unknown name fails without storing anything.
        if (found == variableIndex_.end()) return kFailure;
        StateVariable& variable = variables_[found->second];
        variable.value = value;
        // The engine is locked only for evented variables; a detached or destroyed engine gives
        // null, and nothing is posted.
        if (variable.evented) engine = engine_.lock();
    }
    if (engine) {
        // The task holds a weak reference, so a service destroyed before the engine runs it is
        // skipped; name and value are captured by copy.
        std::weak_ptr<Service> self = shared_from_this();
        engine->Post([self, name, value] {
            if (std::shared_ptr<Service> service = self.lock()) service->NotifyInstances(name, value);
        });
    }
    return kSuccess;
}

int Service::GetStateVariableValue(const std::string& name, std::string& value) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = variableIndex_.find(name);
    if (found == variableIndex_.end()) return kFailure;
    value = variables_[found->second].value;
    return kSuccess;
}

void Service::AttachEngine(const std::shared_ptr<EngineThread>& engine) {
    std::lock_guard<std::mutex> guard(mutex_);
    engine_ = engine;
}

void Service::DetachEngine() {
    std::lock_guard<std::mutex> guard(mutex_);
    engine_.reset();
}

void Service::AddInstance(GUPnPService* instance) {
    // The handler receives the raw this pointer, so RemoveInstance must disconnect it before the
    // service goes.
    g_signal_connect(instance, "query-variable", G_CALLBACK(&Service::OnQueryVariable), this);
    // One reference per instance, released in RemoveInstance.
    instances_.push_back(GUPNP_SERVICE(g_object_ref(instance)));
}

void Service::RemoveInstance(GUPnPService* instance) {
    // Removes the first matching entry only; an instance that is not held is ignored.
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
        if (*it != instance) continue;
        g_signal_handlers_disconnect_by_data(instance, this);
        g_object_unref(instance);
        instances_.erase(it);
        return;
    }
}

void Service::NotifyInstances(const std::string& name, const std::string& value) {
    // The value is cleaned once, and the same GValue goes to every instance.
    GValue text = G_VALUE_INIT;
    SetOutgoingText(&text, value);
    for (GUPnPService* instance : instances_) gupnp_service_notify_value(instance, name.c_str(), &text);
    g_value_unset(&text);
}

void Service::OnQueryVariable(GUPnPService*, const char* variable, GValue* value, gpointer self) noexcept {
    Guarded("a state variable's query", [&] {
        // Every value goes out as the text we hold (a boolean as "false", not as
        // GLib's "0"), so the value is given as a string whatever the declared type.
        std::string text;
        // An unknown variable leaves text empty, so the query is answered with "".
        static_cast<Service*>(self)->GetStateVariableValue(variable, text);
        // An already initialized value is unset so that SetOutgoingText can initialize it afresh
        // as a string.
        if (G_IS_VALUE(value)) g_value_unset(value);
        SetOutgoingText(value, text);
    });
}

}  // namespace qnet
