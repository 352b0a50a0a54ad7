-- Stand-in front panel of the host simulation: draws the unit's state from
-- the settings model (volume, input, mute, standby, room, update state and a
-- scrolling line), and acts on the knobs and the remote as read through the
-- PRU interface. Run by the Lua thread as lua/preamp.lua.
--
-- When HOST_SIM_PANEL_BMP is set (no display), the panel is also saved there
-- once a second, renamed into place so that no reader sees half a picture.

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
local SAVE_INTERVAL_MS = 1000
local FRAME_MS = 50

local screen, background
local colours = {}
local lastSave = 0
local scroller, scrollerText, scrollerSurface

function SetupDisplay()
    screen = SDL.SetVideoMode(WIDTH, HEIGHT, 16, 0)
    if not screen then error("no video mode: " .. SDL.GetError()) end
    SDL.WM_SetCaption("Quellon 8416", "Quellon 8416")
    background = SDL.CreateRGBSurface(0, WIDTH, HEIGHT, 16, 0xF800, 0x07E0, 0x001F, 0)
end

function PreampSetup()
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
-- standby key acts.
local function handleControls(settings)
    local pru = GetPruInterface()
    local standby = settings:GetStandby()
    if pru:GetEncoderChanged(VOLUME_KNOB) then
        local steps = pru:GetEncoderValue(VOLUME_KNOB)
        if not standby then changeVolume(settings, steps * VOLUME_STEP) end
    end
    if pru:GetEncoderChanged(INPUT_KNOB) then
        local steps = pru:GetEncoderValue(INPUT_KNOB)
        if not standby then changeInput(settings, steps) end
    end
    if pru:GetRemoteChanged() then
        local code = pru:GetRemoteValue()
        if code == REMOTE_STANDBY then
            settings:SetStandby(not standby)
        elseif standby then
            return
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

-- What the panel shows, read under the settings lock.
local function readState()
    local settings = GetPreampSettingLock()
    local ok, state = pcall(function()
        handleControls(settings)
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

-- The bottom line scrolls: serial number, address and room; a new text
-- replaces the animation.
local function drawScroller(state)
    local text = "Quellon 8416  -  serial " .. GetSerialNumber() .. "  -  " ..
        (state.address ~= "" and state.address or "no address") .. "  -  room " .. state.room
    if text ~= scrollerText then
        if scroller then Display.ReleaseScrollingText(scroller) end
        scrollerSurface = Display.RenderText(FONT_STATUS, text)
        scroller = scrollerSurface and
            Display.AcquireScrollingText(scrollerSurface, SDL.newRect(10, 236, WIDTH - 20, 30), true, 2, 0)
        scrollerText = text
    end
    if scroller then Display.DrawScrollingText(scroller) end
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
    drawScroller(state)
end

local function savePicture()
    local now = SDL.GetTicks()
    if not PICTURE or now - lastSave < SAVE_INTERVAL_MS then return end
    lastSave = now
    SDL.SaveBMP(screen, PICTURE .. ".part")
    os.rename(PICTURE .. ".part", PICTURE)
end

function PreampMain()
    while SDL.PollEvent() do end
    local state = readState()
    local display = GetDisplayManagerLock()
    local ok, failure = pcall(drawPanel, state)
    ReleaseDisplayManagerLock(display)
    if not ok then error(failure) end
    screen:Flip()
    savePicture()
    SDL.Delay(FRAME_MS)
end
