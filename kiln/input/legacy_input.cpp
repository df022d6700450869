/*
 * Turns older binary settings files in a folder into port preferences, device rumble and input
 * profiles in the current store. migrate_legacy runs the ports file, then the keyboard file, then
 * the sorted controller files. Each importer reads the head of its file into memory, checks the
 * four-letter mark and the version, and parses through LeReader. The ports and keyboard importers
 * apply nothing until all their records have been read, while the controller importer adds its
 * profiles record by record. A path joins consumed only when something was imported and no record
 * had to be given up.
 */
#include "kiln/input/legacy_input.h"

#include "kiln/core/io.h"
#include "kiln/core/log.h"
#include "kiln/input/default_bindings.h"
#include "kiln/input/gamepad.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace kiln::pad::detail {
namespace {

constexpr Module Log{"kiln::pad"};
constexpr uint32_t kMaxString = 256;
constexpr size_t kKeyboardRecord = 177;
// 10 bytes of settings, 12 button rows of 8 bytes and 10 axis rows of 16 bytes: 10 + 96 + 160 =
// 266. It must change together with the reads in import_controller.
constexpr size_t kControllerRecord = 266;
// Nothing of these files lies beyond this; a larger file is read only this far.
constexpr size_t kMaxLegacySize = 8 + 4 * (1 + 2 * (4 + kMaxString)) + 4;

// The keyboard file's slots, in the order its records must hold them.
constexpr uint16_t kKeyboardButtons[12] = {PAD_BUTTON_A,    PAD_BUTTON_B,    PAD_BUTTON_X,    PAD_BUTTON_Y,
                                           PAD_BUTTON_START, PAD_TRIGGER_Z,  PAD_TRIGGER_L,  PAD_TRIGGER_R,
                                           PAD_BUTTON_UP,    PAD_BUTTON_DOWN, PAD_BUTTON_LEFT, PAD_BUTTON_RIGHT};

// A little-endian reader that turns every overrun into a failed read.
class LeReader {
public:
    // Keeps a reference, so the vector must outlive the reader. The offset may lie past the end;
    // the first read then fails.
    LeReader(const std::vector<uint8_t>& data, size_t offset = 0) : m_data(data), m_pos(offset) {}

    bool ok() const { return m_ok; }
    // Takes at most 8 bytes, lowest first: 34 12 gives 0x1234. Failure is sticky: once a read
    // overruns, every later one returns 0 without moving, so a caller can read a whole record and
    // test ok() once at the end.
    uint64_t read(size_t bytes) {
        // The position is tested before the subtraction, which is unsigned and would wrap to a
        // huge remainder for a reader that starts past the end.
        if (!m_ok || m_pos > m_data.size() || bytes > m_data.size() - m_pos) {
            m_ok = false;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i) value |= uint64_t{m_data[m_pos + i]} << (8 * i);
        m_pos += bytes;
        return value;
    }
    uint8_t u8() { return static_cast<uint8_t>(read(1)); }
    uint16_t u16() { return static_cast<uint16_t>(read(2)); }
    uint32_t u32() { return static_cast<uint32_t>(read(4)); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // The array of 5 is four letters and the terminator, which is not compared. The m_ok test
    // keeps the 0 of a failed read from counting as a match.
    bool magic(const char (&text)[5]) {
        const uint32_t expected = uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
                                  uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
        return u32() == expected && m_ok;
    }
    // A length of at most 256, then that many bytes.
    std::string string() {
        const uint32_t length = u32();
        if (!m_ok || length > kMaxString || length > m_data.size() - m_pos) {
            m_ok = false;
            return {};
        }
        std::string out(reinterpret_cast<const char*>(m_data.data() + m_pos), length);
        m_pos += length;
        return out;
    }

private:
    const std::vector<uint8_t>& m_data;
    size_t m_pos;
    bool m_ok = true;
};

// The file's first bytes, as far as any legacy file reaches; nothing when it cannot be read. A FIFO or a device at
// a legacy name is not waited on: it is as if the file were missing, and it stays where it is.
std::optional<std::vector<uint8_t>> read_head(const std::filesystem::path& path) {
    std::string head;
    switch (io::read_regular_file(path, kMaxLegacySize, head)) {
    case io::RegularRead::Read: return std::vector<uint8_t>(head.begin(), head.end());
    case io::RegularRead::Missing: return std::nullopt;
    case io::RegularRead::NotRegular:
        Log.warn("{} is not a regular file and is not imported", io::fs_path_to_string(path.filename()));
        return std::nullopt;
    case io::RegularRead::Failed:
        Log.warn("{} cannot be read and is not imported: {}", io::fs_path_to_string(path.filename()), SDL_GetError());
        return std::nullopt;
    }
    // Reached only when the result is none of the cases above; it counts as a missing file.
    return std::nullopt;
}

// Takes the vendor and product numbers out of the GUID itself, since the ports file does not store
// them separately.
void guid_ids(const std::string& guid, uint16_t& vid, uint16_t& pid) {
    SDL_GetJoystickGUIDInfo(SDL_StringToGUID(guid.c_str()), &vid, &pid, nullptr, nullptr);
}

// All four records and the rumble pair are parsed before the first preference is set, so a short
// file, an unknown version or a kind above 2 leaves the store untouched and the path out of
// consumed.
void import_ports(const std::filesystem::path& path, std::vector<std::filesystem::path>& consumed,
                  LegacyMigration& migration) {
    const auto data = read_head(path);
    if (!data) return;
    LeReader in(*data);
    if (!in.magic("CPRT")) return;
    const uint32_t version = in.u32();
    if (!in.ok() || (version != 2 && version != 3)) return;
    struct Record {
        uint8_t kind;
        std::string guid, serial;
    } records[4];
    for (Record& r : records) {
        r.kind = in.u8();
        r.guid = in.string();
        r.serial = in.string();
        if (!in.ok() || r.kind > 2) return;
    }
    // Version 2 ends after the records, so both motors get 0x8000, about half of the 16-bit range;
    // version 3 stores its own pair.
    uint16_t low = 0x8000, high = 0x8000;
    if (version == 3) {
        low = in.u16();
        high = in.u16();
        if (!in.ok()) return;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        PortPreference preference;
        // Kinds 0 and 1 come out the same: port 0 falls back to Auto and the other ports to None.
        // The stored identity is still copied below, but only kind 2 is reported in migration.
        if (records[i].kind == 2) preference.state = PortPreference::State::Controller;
        else preference.state = i == 0 ? PortPreference::State::Auto : PortPreference::State::None;
        ControllerIdentity& identity = preference.identity;
        identity.guid = records[i].guid;
        identity.serial = normalize_serial(records[i].serial);
        guid_ids(identity.guid, identity.vid, identity.pid);
        if (identity.is_adapter()) identity.port = i;
        set_legacy_preference(i, preference);
        if (preference.state == PortPreference::State::Controller) migration.controllers[i] = identity;
    }
    gamepad::set_device_rumble_intensity(low, high);
    consumed.push_back(path);
}

// Keys 1 to 511 pass unchanged. Negative codes are mouse buttons counted from 1: -2 becomes button
// 1 and -6 becomes button 5. Anything else, 0 and -1 included, yields no input.
std::optional<binding::PhysicalInput> keyboard_input(int32_t key) {
    if (key >= 1 && key <= 511) return binding::PhysicalInput{0, static_cast<uint32_t>(key), 0, binding::PhysicalInput::Key};
    if (key >= -6 && key <= -2) {
        return binding::PhysicalInput{0, static_cast<uint32_t>(-key - 1), 0, binding::PhysicalInput::MouseButton};
    }
    return std::nullopt;
}

// Bindings are gathered in temporary profiles and reach the store only after all four records are
// read, so a truncated file changes nothing. Port 0 is imported even when its enabled flag is off;
// the other ports need theirs set.
void import_keyboard(const std::filesystem::path& path, std::vector<std::filesystem::path>& consumed,
                     LegacyMigration& migration) {
    const auto data = read_head(path);
    if (!data) return;
    LeReader in(*data);
    if (!in.magic("KBND") || in.u32() != 3 || !in.ok()) return;
    // The records start at byte 32, whatever the header before them holds, and follow each other
    // without gaps, so this one reader runs through all four.
    LeReader records(*data, 32);
    std::array<Profile, 4> temporary;
    std::array<bool, 4> enabled{};
    bool unusable = false;
    for (uint32_t port = 0; port < 4; ++port) {
        enabled[port] = records.u8() != 0;
        struct Slot {
            int32_t key;
            uint16_t target;
        } buttons[12], axes[10];
        bool ordered = true;
        for (int i = 0; i < 12; ++i) {
            // Braces evaluate their items from left to right, so the key is read before the
            // target. Each slot takes 8 bytes: 4 of key, 2 of target and 2 that are skipped.
            buttons[i] = {records.i32(), records.u16()};
            records.u16();
            ordered = ordered && buttons[i].target == kKeyboardButtons[i];
        }
        for (int i = 0; i < 10; ++i) {
            axes[i] = {records.i32(), records.u16()};
            records.u16();
            ordered = ordered && axes[i].target == i;
        }
        if (!records.ok()) return;
        // Comes after the whole record has been read; skipping earlier would leave the reader in
        // the middle of it and shift every later port.
        if (!enabled[port] && port != 0) continue;
        // An enabled record that cannot be read as slots stays in the file for the player.
        if (!ordered) {
            unusable = true;
            continue;
        }
        for (const Slot& slot : buttons) {
            add(temporary[port], control_for_button(slot.target), keyboard_input(slot.key), 1.0f);
        }
        for (const Slot& slot : axes) {
            // Among axis slots 0 to 7 the odd ones count as negative: slot 3 is added with -1,
            // while slots 2, 8 and 9 get +1.
            const bool minus = slot.target == 1 || slot.target == 3 || slot.target == 5 || slot.target == 7;
            add(temporary[port], control_for_pad_axis(slot.target), keyboard_input(slot.key), minus ? -1.0f : 1.0f);
        }
    }
    migration.keyboard = enabled;
    for (uint64_t port = 0; port < 4; ++port) {
        for (auto& [control, list] : temporary[port].bindings) {
            set_binding({ProfileTarget::Kind::Keyboard, port}, control, std::move(list));
        }
    }
    if (!unusable) consumed.push_back(path);
}

// strtoul's reading of a hexadecimal part: nothing when it has no digit or does not fit 64 bits.
std::optional<uint16_t> hex_part(const std::string& text) {
    // strtoull sets errno on overflow but never clears it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The ids come from the file name, the rest from the content. Each record stands alone: a bad one
// is skipped and the others are still added, but the file then stays out of consumed.
void import_controller(const std::filesystem::path& path, std::vector<std::filesystem::path>& consumed) {
    const std::string stem = io::fs_path_to_string(path.stem());
    const size_t last = stem.rfind('_');
    // With the only underscore at index 0, last - 1 would wrap round and the next search would
    // find that same underscore again.
    if (last == std::string::npos || last == 0) return;
    // Splitting from the right lets the name hold underscores: "My_Pad_1234_abcd" gives the name
    // "My_Pad", vid 0x1234 and pid 0xabcd.
    const size_t second = stem.rfind('_', last - 1);
    if (second == std::string::npos) return;
    const auto vid = hex_part(stem.substr(second + 1, last - second - 1));
    const auto pid = hex_part(stem.substr(last + 1));
    if (!vid || !pid) return;

    const auto data = read_head(path);
    if (!data) return;
    LeReader header(*data);
    if (!header.magic("CTRL")) return;
    const uint32_t version = header.u32();
    const bool adapter = header.u8() != 0;
    if (!header.ok() || (version != 3 && version != 4)) return;

    bool added = false;
    bool failed = false;
    for (uint32_t i = 0; i < (adapter ? 4u : 1u); ++i) {
        // A fresh reader at a fixed offset for each record keeps one failure from spoiling the
        // next: record 2 starts at 32 + 2 * 266 = 564.
        LeReader in(*data, 32 + kControllerRecord * i);
        const uint8_t emulate = in.u8();
        const uint8_t deadzones = in.u8();
        const uint16_t leftDead = in.u16(), rightDead = in.u16();
        const uint16_t leftThreshold = in.u16(), rightThreshold = in.u16();
        PADButtonMapping buttons[12];
        PADAxisMapping axes[10];
        bool anyButton = false;
        for (PADButtonMapping& row : buttons) {
            row.nativeButton = in.u32();
            row.padButton = in.u16();
            in.u16();
            anyButton = anyButton || row.padButton != 0;
        }
        bool ordered = true;
        for (int a = 0; a < 10; ++a) {
            axes[a].nativeAxis = in.i32();
            axes[a].nativeDirection = in.i32();
            axes[a].nativeButton = in.i32();
            axes[a].padAxis = in.u16();
            in.u16();
            ordered = ordered && axes[a].padAxis == a;
        }
        if (!in.ok() || emulate > 1 || deadzones > 1) {
            failed = true;
            continue;
        }
        // Not counted as a failure, so unused ports do not keep the file out of consumed as long
        // as another port was added.
        if (adapter && !anyButton) continue;  // an adapter port that was never used

        Profile profile;
        profile.identity = {"", "", *vid, *pid, stem.substr(0, second), {}};
        if (adapter) profile.identity.port = i;
        ProfileSettings& s = profile.settings;
        s.useDeadzones = deadzones != 0;
        s.emulateTriggers = emulate != 0;
        // 32767 stands for 1.0, so a raw 8000 gives about 0.24. The field can hold up to 65535,
        // which would come to 2.0 and is capped at 0.99.
        s.leftStickDeadZone = std::min(static_cast<float>(leftDead) / 32767.0f, 0.99f);
        s.rightStickDeadZone = std::min(static_cast<float>(rightDead) / 32767.0f, 0.99f);
        // The added 1 keeps a raw 0 from becoming a zero threshold, and the cap holds a raw 32767,
        // which would land just above 1.0.
        s.leftTriggerThreshold = std::min((static_cast<float>(leftThreshold) + 1.0f) / 32767.0f, 1.0f);
        s.rightTriggerThreshold = std::min((static_cast<float>(rightThreshold) + 1.0f) / 32767.0f, 1.0f);
        if (adapter) {
            s.rumbleIntensityLow = s.rumbleIntensityHigh = 32767.0f / 65535.0f;
            s.forceDeviceRumble = false;
        } else {
            // Byte 298 is 32 + 266, right behind the single record of a file that is not an
            // adapter's. Version 3 has only the two intensities there, so forceDeviceRumble keeps
            // its default.
            LeReader tail(*data, 298);
            s.rumbleIntensityLow = static_cast<float>(tail.u16()) / 65535.0f;
            s.rumbleIntensityHigh = static_cast<float>(tail.u16()) / 65535.0f;
            if (version == 4) s.forceDeviceRumble = tail.u8() != 0;
            if (!tail.ok()) {
                failed = true;
                continue;
            }
        }
        // One misplaced row replaces the whole axis table with the defaults. Both replacements
        // must come before convert reads the tables.
        if (!ordered) std::copy(std::begin(g_defaultAxes), std::end(g_defaultAxes), axes);
        // Only a controller that is not an adapter gets here without any button, as adapter ports
        // like that were skipped above.
        if (!anyButton) std::copy(std::begin(g_defaultButtonsStandard), std::end(g_defaultButtonsStandard), buttons);
        convert(profile, buttons, axes, true);
        add_legacy_controller(std::move(profile));
        added = true;
    }
    // A record that could not be read would be lost with the file.
    if (added && !failed) consumed.push_back(path);
}

}  // namespace

void migrate_legacy(const std::filesystem::path& folder, std::vector<std::filesystem::path>& consumed,
                    LegacyMigration& migration) {
    import_ports(folder / "controller_ports.dat", consumed, migration);
    import_keyboard(folder / "keyboard_bindings.dat", consumed, migration);
    std::error_code ec;
    // The error code overload does not throw for a folder that cannot be opened; the loop below
    // then finds nothing. If listing fails midway, the files found so far are still imported.
    std::filesystem::directory_iterator it(folder, ec);
    std::vector<std::filesystem::path> files;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, so one entry whose type cannot be read is passed over instead of
        // ending the loop.
        std::error_code typeError;
        if (it->path().extension() == ".controller" && it->is_regular_file(typeError)) files.push_back(it->path());
    }
    // Listing order is the filesystem's; a fixed order keeps the profiles' order the same on every machine.
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) import_controller(file, consumed);
}

}  // namespace kiln::pad::detail
