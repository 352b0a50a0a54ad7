-- Stand-in front panel of the host simulation: draws the unit's state from
-- the settings model (volume, input, mute, standby, room, update state and
-- the unit's line), and acts on the knobs and the remote as read through the
-- PRU interface. Run by the Lua thread as lua/preamp.lua.
--
-- The panel is drawn again only when something it shows has changed. When
-- HOST_SIM_PANEL_BMP is set (no window), each drawing is also saved there,
-- renamed into place so that no reader sees half a picture. Keys typed in the
-- window go to the simulation's console (the FIFO HOST_SIM_KEYS), which acts
-- on them as on its own keys; closing the window is its q.

local WIDTH, HEIGHT = 480, 272

-- Knobs (PRU encoders) and remote command codes; scripts/host-sim.sh's keys
-- send these.
local VOLUME_KNOB, INPUT_KNOB = 0, 1
local REMOTE_STANDBY, REMOTE_MUTE = 0x0c, 0x0d
local REMOTE_VOLUME_UP, REMOTE_VOLUME_DOWN, REMOTE_NEXT_INPUT = 0x10, 0x11, 0x20
local VOLUME_STEP = 5 -- tenths of a decibel per knob step or remote press
local INPUTS = 6

-- Fonts of the seeded skin configuration.
local FONT_INPUT, FONT_STATUS, FONT_ROOM, FONT_UPDATE, FONT_VOLUME = 0, 1, 2, 3, 4

local PICTURE = os.getenv("HOST_SIM_PANEL_BMP")
local SAVED = os.getenv("HOST_SIM_PANEL_SAVED")
local KEYS = os.getenv("HOST_SIM_KEYS")
local WAKE = os.getenv("HOST_SIM_PANEL_WAKE")
local POLL_MS = 50 -- knobs, remote and window keys are read this often
-- What the panel shows is read after a control was used, else once every
-- STATE_PASSES passes: what others change (the network, a wake-up) shows
-- within a second, and an idle unit costs next to nothing.
local STATE_PASSES = 20

-- Without a window (no keys to pass on) a pass waits on the FIFO WAKE
-- instead: a line there says that a knob turned or a remote key came, and
-- the application writes one every second and when it stops. Each pass then
-- reads the state.
local screen, background, keys, wake, saved
local colours = {}
local shown -- the text of the state last drawn

function SetupDisplay()
    screen = SDL.SetVideoMode(WIDTH, HEIGHT, 16, 0)
    if not screen then
        -- The unit runs on without a panel: knobs and remote still act.
        Log("Front panel: no video mode (" .. SDL.GetError() .. "); the panel is not drawn")
        return
    end
    SDL.WM_SetCaption("Quellon 8416", "Quellon 8416")
    background = SDL.CreateRGBSurface(0, WIDTH, HEIGHT, 16, 0xF800, 0x07E0, 0x001F, 0)
    if KEYS and KEYS ~= "" then
        -- Read-write: the open never waits for the console.
        keys = io.open(KEYS, "r+")
    end
end

-- Read-write: the open waits for no writer.
if WAKE and WAKE ~= "" and not (KEYS and KEYS ~= "") then wake = io.open(WAKE, "r+") end
-- The application waits on this pipe for a new picture.
if PICTURE and SAVED and SAVED ~= "" then saved = io.open(SAVED, "w") end

function PreampSetup()
    if not screen then return end
    Display.SetDisplayPointers(screen, background)
    colours.background = SDL.MapRGB_using_Surface(screen, 0x10, 0x10, 0x18)
    colours.panel = SDL.MapRGB_using_Surface(screen, 0x20, 0x20, 0x30)
    colours.bar = SDL.newColor(0x3B, 0xB6, 0x76)
    colours.barMuted = SDL.newColor(0x80, 0x30, 0x30)
    colours.frame = SDL.newColor(0x90, 0x90, 0xA0)
    background:FillRect(SDL.newRect(0, 0, WIDTH, HEIGHT), colours.background)
    Log("Front panel " .. WIDTH .. "x" .. HEIGHT .. (PICTURE and (", saved to " .. PICTURE) or ""))
end

local function clamp(value, low, high)
    if value < low then return low end
    if value > high then return high end
    return value
end

local function changeVolume(settings, tenths)
    local limits = settings:GetVolumeLimits()
    settings:SetMasterVolume(clamp(settings:GetMasterVolume() + tenths, limits.first, limits.second))
end

local function changeInput(settings, steps)
    settings:SetCurrentInput((settings:GetCurrentInput() + steps) % INPUTS)
end

-- Knobs and remote, read through the PRU interface; in standby only the
-- standby key acts. True when a control was used.
local function handleControls(settings)
    local pru = GetPruInterface()
    local standby = settings:GetStandby()
    local used = false
    if pru:GetEncoderChanged(VOLUME_KNOB) then
        local steps = pru:GetEncoderValue(VOLUME_KNOB)
        if not standby then changeVolume(settings, steps * VOLUME_STEP) end
        used = true
    end
    if pru:GetEncoderChanged(INPUT_KNOB) then
        local steps = pru:GetEncoderValue(INPUT_KNOB)
        if not standby then changeInput(settings, steps) end
        used = true
    end
    if pru:GetRemoteChanged() then
        local code = pru:GetRemoteValue()
        used = true
        if code == REMOTE_STANDBY then
            settings:SetStandby(not standby)
        elseif standby then
            return used
        elseif code == REMOTE_MUTE then
            settings:SetMute(not settings:GetMute())
        elseif code == REMOTE_VOLUME_UP then
            changeVolume(settings, VOLUME_STEP)
        elseif code == REMOTE_VOLUME_DOWN then
            changeVolume(settings, -VOLUME_STEP)
        elseif code == REMOTE_NEXT_INPUT then
            changeInput(settings, 1)
        end
    end
    return used
end

local function updateText(settings)
    if settings:GetUpdateInProgress() then
        return "Updating: " .. settings:GetUpdatePercent() .. "% " .. settings:GetUpdateStatus()
    end
    if settings.update_ready then
        return "Update " .. settings:GetInternetUpdateVersion() .. " ready"
    end
    return "Software " .. GetSoftwareVersion() .. " is current"
end

-- Acts on the knobs and the remote; true when one was used. What they
-- change is kept, as the unit keeps it.
local function useControls()
    local settings = GetPreampSettingLock()
    local ok, used = pcall(function()
        local used = handleControls(settings)
        if used then settings:SaveSettings() end
        return used
    end)
    ReleasePreampSettingLock(settings)
    if not ok then error(used) end
    return used
end

-- What the panel shows, read under the settings lock.
local function readState()
    local settings = GetPreampSettingLock()
    local ok, state = pcall(function()
        local limits = settings:GetVolumeLimits()
        return {
            standby = settings:GetStandby(),
            mute = settings:GetMute(),
            volume = settings:GetMasterVolume(),
            volumeText = settings:GetMasterVolumeString(),
            low = limits.first,
            high = limits.second,
            input = settings:GetInputDevice(settings:GetCurrentInput()).name,
            update = updateText(settings),
            address = settings:GetIPAddress(),
        }
    end)
    ReleasePreampSettingLock(settings)
    if not ok then error(state) end
    local config = GetConfigLock()
    state.room = config:Get("product_room", "")
    ReleaseConfigLock(config)
    return state
end

local function blitText(font, text, x, y)
    local surface = Display.RenderText(font, text)
    if surface then SDL.BlitSurface(surface, nil, screen, SDL.newRect(x, y, 0, 0)) end
end

local function centredText(font, text, y)
    local _, _, w = Display.GetTextBounds(font, text)
    blitText(font, text, math.floor((WIDTH - w) / 2), y)
end

-- The bottom line: serial number and address.
local function unitLine(state)
    return "serial " .. GetSerialNumber() .. "  -  " .. (state.address ~= "" and state.address or "no address")
end

local function drawPanel(state)
    screen:FillRect(SDL.newRect(0, 0, WIDTH, HEIGHT), colours.background)
    if state.standby then
        centredText(FONT_INPUT, "Standby", 110)
        centredText(FONT_ROOM, state.room, 150)
        return
    end
    screen:FillRect(SDL.newRect(0, 0, WIDTH, 44), colours.panel)
    blitText(FONT_INPUT, state.input, 12, 6)
    local _, _, roomWidth = Display.GetTextBounds(FONT_ROOM, state.room)
    blitText(FONT_ROOM, state.room, WIDTH - 12 - roomWidth, 8)

    centredText(FONT_VOLUME, state.mute and "MUTED" or (state.volumeText .. " dB"), 64)
    -- The volume bar: the level between the limits.
    local span = math.max(1, state.high - state.low)
    local filled = math.floor((WIDTH - 80) * (state.volume - state.low) / span)
    Display.DrawRoundedRectangle(40, 150, WIDTH - 80, 20, 6, colours.frame)
    if filled > 0 then
        Display.DrawRoundedRectangleFilled(40, 150, filled, 20, 6, state.mute and colours.barMuted or colours.bar)
    end
    centredText(FONT_UPDATE, state.update, 190)
    centredText(FONT_STATUS, unitLine(state), 236)
end

-- The state as one text: the panel is drawn again only when it changes.
local function stateText(state)
    return table.concat({tostring(state.standby), tostring(state.mute), state.volume, state.volumeText,
        state.low, state.high, state.input, state.update, state.address, state.room}, "\n")
end

-- The character a key types, so that the window's keys act as the same
-- characters typed on the console. SDL gives the key (its unshifted
-- character) and the modifiers; shifted keys type what they type on a US
-- layout, letters are capitals with shift or caps lock; the keypad's + and
-- - are + and -.
local KEYPAD = { [269] = "-", [270] = "+" }
local SHIFTED = {}
for plain, shifted in ("`~1!2@3#4$5%6^7&8*9(0)-_=+[{]}\\|;:'\",<.>/?"):gmatch("(.)(.)") do
    SHIFTED[plain] = shifted
end
local KMOD_SHIFT, KMOD_CAPS = 0x0003, 0x2000

local function keyText(sym, mod)
    if KEYPAD[sym] then return KEYPAD[sym] end
    if sym < 32 or sym >= 127 then return nil end
    local text = string.char(sym)
    local shift = bit.band(mod, KMOD_SHIFT) ~= 0
    if text:match("%a") then
        return (shift ~= (bit.band(mod, KMOD_CAPS) ~= 0)) and text:upper() or text
    end
    return shift and SHIFTED[text] or text
end

-- Hands the window's keys to the console.
local function passWindowKeys()
    while true do
        local event = SDL.PollEvent()
        if not event then return end
        local text
        if event.type == SDL.KEYDOWN then
            text = keyText(event.sym, event.mod)
        elseif event.type == SDL.QUIT then
            text = "q"
        end
        if text and keys then
            keys:write(text)
            keys:flush()
        end
    end
end

local drawn = false
local passes = STATE_PASSES -- the first pass draws
local address -- the address last logged

-- Until the next pass: a line on the wake FIFO, else the poll's pause.
local function pause()
    if wake and wake:read(1) then
        passes = STATE_PASSES
    else
        SDL.Delay(POLL_MS)
    end
end

function PreampMain()
    if screen then passWindowKeys() end
    passes = passes + 1
    if not useControls() and passes < STATE_PASSES then
        pause()
        return
    end
    passes = 0
    local state = readState()
    if state.address ~= address then
        address = state.address
        Log("Front panel address: " .. address)
    end
    local text = stateText(state)
    if screen and text ~= shown then
        local display = GetDisplayManagerLock()
        local ok, failure = pcall(drawPanel, state)
        ReleaseDisplayManagerLock(display)
        if not ok then error(failure) end
        screen:Flip()
        if PICTURE then
            SDL.SaveBMP(screen, PICTURE .. ".part")
            os.rename(PICTURE .. ".part", PICTURE)
            if saved then
                saved:write("\n")
                saved:flush()
            end
        end
        shown = text
        if drawn then
            LogLevel(0, "Front panel drawn")
        else
            Log("Front panel shown")
            drawn = true
        end
    end
    pause()
end
