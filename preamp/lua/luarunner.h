// One Lua interpreter state running one script file, whose global functions
// its owner calls by name.
#pragma once

#include <string>

#include "common/hookslot.h"

struct lua_State;

class LuaRunner {
public:
    // Opens the standard libraries, with `display` set the display libraries
    // (the SDL binding and the display interface, luainterface.h) and with
    // `commands` set the command interface connected in `commandInterface`
    // (commandhooks.h), which then calls this runner's script until the
    // runner is destroyed; then loads the script and runs its main chunk
    // once. Throws std::runtime_error when the script cannot be loaded or its
    // chunk raises.
    LuaRunner(const std::string& script, bool display, bool commands);
    virtual ~LuaRunner();

    LuaRunner(const LuaRunner&) = delete;
    LuaRunner& operator=(const LuaRunner&) = delete;

    // Calls the global function `name` without arguments; false (and logged)
    // when it is not a function or when it raises. Never throws for script errors.
    bool call(const std::string& name);
    // As call, taking the function's two results as integers.
    bool call_two_returns(const std::string& name, int& first, int& second);
    // As call, taking the function's one result as a userdata address.
    bool call_pointer_return(const std::string& name, void*& result);

    // Pop the value at `index` (the top) and convert it; -1 or null when it has
    // the wrong type.
    int convert_int(const std::string& name, int index);
    void* convert_pointer(const std::string& name, int index);

    lua_State* get_state();

    // The command interface a runner built with `commands` registers with
    // before its script runs, and leaves when it is destroyed. The Lua
    // interface implements it (amp::ConnectLuaCommands connects it), so the
    // runner needs nothing of the commands; unconnected, such a runner has
    // no command interface.
    class CommandInterface {
    public:
        virtual void Register(LuaRunner* runner) = 0;
        virtual void Unregister(LuaRunner* runner) noexcept = 0;

    protected:
        ~CommandInterface() = default;
    };
    static Common::HookSlot<CommandInterface> commandInterface;

private:
    // Pushes the global function `name`; false, logged as `caller` at `line`
    // and with nothing pushed, when there is none.
    bool PushGlobalFunction(const std::string& name, const char* caller, int line);
    // Pushes the message handler below the function on top of the stack and
    // calls the function in protected mode; returns the call's status.
    int ProtectedCall(int results);
    // Calls the global function `name` under the message handler and leaves
    // its `results` results on the stack. False, logged with the caller's
    // name and line, when it is no function or raises; after an error the
    // stack is emptied (`emptyOnError`) or only the error value is popped.
    bool CallGlobal(const std::string& name, int results, bool emptyOnError, const char* caller, int line);

    lua_State* L;
    std::string scriptPath;
};
