// Canonical Modbus configuration: typed JSON reading, validation and the canonical body writer.
#include "proto/controller_modbus_config.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "proto/cursor.hpp"

namespace halvora::proto {

using json = nlohmann::json;
using Status = ModbusConfigStatus;

// Turns a JSON configuration and the controller's JSON capabilities into one exact byte body, or
// into an error text. Reading checks shape and number widths, then the code check bounds the
// enum-like fields, then validation compares the configuration with the capabilities and its own
// cross references, and the writer emits the records in id order. The order matters: validation
// shifts by codes that the code check has bounded, and the writer narrows counts that validation
// has limited. The first problem found ends the work, so the sequence of checks also decides which
// error is reported.
std::string_view modbus_status_name(ModbusConfigStatus s) {
  // Indexed by the enum's numeric value, so the names must stay in the order of
  // ModbusConfigStatus; a new status needs its name at the same position.
  static constexpr std::string_view kNames[] = {
      "Ok", "Truncated", "TrailingBytes", "BadMagic", "InvalidLength", "NonCanonicalOrder", "ReservedId",
      "DuplicateId", "TooManyProfiles", "TooManyDevices", "TooManyEntries", "TooManyActiveReads", "BodyTooLarge",
      "AddressRange", "AddressConflict", "AddressOverlap", "MissingProfile", "UnreferencedProfile",
      "MaskOutsideProfile", "MaskSelectsUnreadable", "FunctionUnsupported", "AccessMismatch",
      "ValueKindUnsupported", "SpanMismatch", "BitRange", "NonFinite", "RangeInvalid", "PollInterval",
      "VerificationInvalid", "VendorSequenceUnsupported", "GenerationInvalid", "CapabilityInvalid",
      "BufferTooSmall", "InvalidEnum", "FieldReserved", "InvalidArgument", "TooManyPoints",
      "TooManyRangedEntries", "RuntimeInactive"};
  auto i = std::size_t(s);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

// ---------------------------------------------------------------------------------------------
// Typed reading. Objects accept exactly their listed keys, or an array of all values in order.

namespace {

// Names a value for an error text, with its content for scalars and just its kind for containers,
// so a large array or object does not end up in the message.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // The library keeps unsigned and signed integers as separate types; reading each by its own
    // type keeps large unsigned values from turning negative in the text.
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + quote_value(v.get<std::string>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Words the list by its length: one key gives "expected `a`", two give "expected `a` or `b`",
// three give "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> keys) {
  if (keys.empty()) return "there are no fields";
  std::string out = keys.size() == 1 ? "expected " : keys.size() == 2 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += keys.size() == 2 ? " or " : ", ";
    out += "`" + std::string(keys[i]) + "`";
  }
  return out;
}

// A view of one record that hides whether the JSON was an object or an array. It points into the
// caller's document, which must outlive it, and is made by Rd::open once the shape has been
// checked.
struct Obj {
  const json* value = nullptr;
  std::span<const std::string_view> keys;
  const json* get(std::string_view key) const {
    if (value->is_array()) {
      // In the array form a key's position in the list is the value's position: with the wake
      // keys, "attempts" is element 1 of [200, 3]. The index is not checked here; open has already
      // required equal lengths.
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return &(*value)[i];
      return nullptr;
    }
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
  }
};

// Collects the first error; later reads do nothing once one has failed.
struct Rd {
  // Empty means no failure so far, which is why each error set below has a non-empty text.
  std::string err;
  bool failed() const { return !err.empty(); }

  // Accepts an object or an array and gives back a view for the field readers. After an earlier
  // failure it does nothing, so the first message survives.
  std::optional<Obj> open(const json& v, std::string_view type, std::span<const std::string_view> keys) {
    if (failed()) return std::nullopt;
    if (v.is_object()) {
      // Unknown keys are looked for before any field is read, so a misspelt key is reported as
      // unknown rather than as the missing field it was meant to be.
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool known = false;
        for (auto k : keys) known = known || k == it.key();
        if (!known) {
          err = "unknown field " + quote_value(it.key(), '`') + ", " + one_of(keys);
          return std::nullopt;
        }
      }
      return Obj{&v, keys};
    }
    if (v.is_array()) {
      // The array form has no way to leave a value out: an optional field must still hold its
      // place, as null. A profile without wake is thus five elements with null in the fourth.
      if (v.size() != keys.size()) {
        err = "invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(type) + " with " +
              std::to_string(keys.size()) + " elements";
        return std::nullopt;
      }
      return Obj{&v, keys};
    }
    err = "invalid type: " + describe(v) + ", expected struct " + std::string(type);
    return std::nullopt;
  }

  // Null counts as present here; the typed reader that follows then reports it as a wrong type. A
  // null pointer returned means that an error is set, now or earlier.
  const json* required(const Obj& o, std::string_view key) {
    if (failed()) return nullptr;
    const json* v = o.get(key);
    if (!v) err = "missing field `" + std::string(key) + "`";
    return v;
  }

  // Accepts non-negative integers up to max, whether the library stores them signed or unsigned. A
  // floating point number such as 5.0 is a wrong type, even with a whole value. The 0 returned
  // after an error is a placeholder, so callers must look at failed() before trusting it.
  std::uint64_t uint_value(const json& v, std::string_view tname, std::uint64_t max) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      auto n = v.get<std::uint64_t>();
      if (n <= max) return n;
      err = "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(tname);
    } else if (v.is_number_integer()) {
      err = "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " + std::string(tname);
    } else {
      err = "invalid type: " + describe(v) + ", expected " + std::string(tname);
    }
    return 0;
  }

  // The target type gives both the limit and the name in the message: 300 read as an 8-bit field
  // fails with "expected u8". The final narrowing loses nothing, as the value is already bounded.
  template <class T>
  T uint(const Obj& o, std::string_view key) {
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    constexpr std::string_view tname = max == 0xFF ? "u8" : max == 0xFFFF ? "u16" : "u32";
    const json* v = required(o, key);
    if (!v) return 0;
    return T(uint_value(*v, tname, max));
  }

  bool boolean(const Obj& o, std::string_view key) {
    const json* v = required(o, key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    err = "invalid type: " + describe(*v) + ", expected a boolean";
    return false;
  }

  // Takes integers as well as floating point numbers. Infinity can come out of here without an
  // error; validation later turns it into NonFinite.
  float f32_value(const json& v) {
    if (!v.is_number()) {
      err = "invalid type: " + describe(v) + ", expected f32";
      return 0;
    }
    double d = v.get<double>();
    // Round to single precision the way an IEEE conversion does, without relying on an
    // out-of-range cast: beyond the halfway point above the largest float the result is infinite.
    constexpr double kHalfway = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    // For example 1e39 becomes infinity.
    if (std::fabs(d) >= kHalfway) return d > 0 ? std::numeric_limits<float>::infinity()
                                               : -std::numeric_limits<float>::infinity();
    // Between the largest float and the halfway point the nearest float is the largest one:
    // 3.4028235e38 is slightly above it and is brought down to it.
    if (std::fabs(d) > std::numeric_limits<float>::max())
      return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    return float(d);
  }

  float f32(const Obj& o, std::string_view key) {
    const json* v = required(o, key);
    if (!v) return 0;
    return f32_value(*v);
  }

  // A missing key and an explicit null both mean "not set". It asks the view directly, because
  // required would turn the missing key into an error, and so it has to test for an earlier
  // failure itself.
  std::optional<float> opt_f32(const Obj& o, std::string_view key) {
    if (failed()) return std::nullopt;
    const json* v = o.get(key);
    if (!v || v->is_null()) return std::nullopt;
    return f32_value(*v);
  }

  // The returned pointer refers to the caller's document; null means that an error is set.
  const json* sequence(const Obj& o, std::string_view key) {
    const json* v = required(o, key);
    if (!v) return nullptr;
    if (v->is_array()) return v;
    err = "invalid type: " + describe(*v) + ", expected a sequence";
    return nullptr;
  }
};

// The order of the names in these tables is part of the input format, because the array form is
// matched by position. Moving a name changes the meaning of array input without any error where
// the types still fit.
constexpr std::string_view kConfigKeys[] = {"generation", "profiles", "devices", "points"};
constexpr std::string_view kProfileKeys[] = {"id", "presetId", "revision", "wake", "entries"};
constexpr std::string_view kWakeKeys[] = {"settleMs", "attempts"};
constexpr std::string_view kEntryKeys[] = {
    "id", "enabled", "address", "span", "readFunction", "writeFunction", "access", "valueKind", "wordOrder",
    "bitSource", "bitOffset", "bitWidth", "verification", "vendorSequenceId", "scale", "offset", "minimum",
    "maximum", "tolerance", "pollIntervalMs"};
constexpr std::string_view kDeviceKeys[] = {"id", "slaveAddress", "profileId", "enabled", "activeReadMask"};
constexpr std::string_view kMaskKeys[] = {"low", "high"};
constexpr std::string_view kPointKeys[] = {"id", "deviceId", "entryId"};
constexpr std::string_view kCapabilityKeys[] = {
    "maxDevices", "maxProfiles", "maxEntriesPerProfile", "maxActiveReads", "maxPoints", "maxBodyBytes",
    "supportedReadFunctions", "supportedWriteFunctions", "supportedValueKinds", "supportedAccess", "maxPages",
    "maxPageBytes", "maxWriteQueue", "features", "maxTotalEntries", "maxRangedEntries"};

// Reads on after a failure, since the later readers then return zeros or empty values; the
// half-filled entry is thrown away by the caller. Just types and widths are checked here, so a
// function code of 200 still passes.
ModbusEntry read_entry(Rd& rd, const json& v) {
  ModbusEntry e;
  auto o = rd.open(v, "JsonEntry", kEntryKeys);
  if (!o) return e;
  e.id = rd.uint<std::uint8_t>(*o, "id");
  e.enabled = rd.boolean(*o, "enabled");
  e.address = rd.uint<std::uint16_t>(*o, "address");
  e.span = rd.uint<std::uint16_t>(*o, "span");
  e.read_function = rd.uint<std::uint8_t>(*o, "readFunction");
  e.write_function = rd.uint<std::uint8_t>(*o, "writeFunction");
  e.access = rd.uint<std::uint8_t>(*o, "access");
  e.value_kind = rd.uint<std::uint8_t>(*o, "valueKind");
  e.word_order = rd.uint<std::uint8_t>(*o, "wordOrder");
  e.bit_source = rd.uint<std::uint8_t>(*o, "bitSource");
  e.bit_offset = rd.uint<std::uint8_t>(*o, "bitOffset");
  e.bit_width = rd.uint<std::uint8_t>(*o, "bitWidth");
  e.verification = rd.uint<std::uint8_t>(*o, "verification");
  e.vendor_sequence_id = rd.uint<std::uint8_t>(*o, "vendorSequenceId");
  e.scale = rd.f32(*o, "scale");
  e.offset = rd.f32(*o, "offset");
  e.minimum = rd.opt_f32(*o, "minimum");
  e.maximum = rd.opt_f32(*o, "maximum");
  e.tolerance = rd.f32(*o, "tolerance");
  e.poll_interval_ms = rd.uint<std::uint32_t>(*o, "pollIntervalMs");
  return e;
}

ModbusProfile read_profile(Rd& rd, const json& v) {
  ModbusProfile p;
  auto o = rd.open(v, "JsonProfile", kProfileKeys);
  if (!o) return p;
  p.id = rd.uint<std::uint8_t>(*o, "id");
  p.preset_id = rd.uint<std::uint16_t>(*o, "presetId");
  p.revision = rd.uint<std::uint16_t>(*o, "revision");
  // get knows nothing of earlier errors, so they are tested here. A missing or null wake leaves
  // the optional empty, which is different from a wake with wrong fields.
  if (!rd.failed()) {
    const json* w = o->get("wake");
    if (w && !w->is_null()) {
      if (auto wo = rd.open(*w, "JsonWake", kWakeKeys)) {
        ModbusWake wake;
        wake.settle_ms = rd.uint<std::uint16_t>(*wo, "settleMs");
        wake.attempts = rd.uint<std::uint8_t>(*wo, "attempts");
        p.wake = wake;
      }
    }
  }
  if (const json* entries = rd.sequence(*o, "entries")) {
    p.entries.reserve(entries->size());
    for (const auto& e : *entries) {
      // Stops at the first bad entry instead of adding an empty one for each element that is left.
      if (rd.failed()) break;
      p.entries.push_back(read_entry(rd, e));
    }
  }
  return p;
}

ModbusDevice read_device(Rd& rd, const json& v) {
  ModbusDevice d;
  auto o = rd.open(v, "JsonDevice", kDeviceKeys);
  if (!o) return d;
  d.id = rd.uint<std::uint16_t>(*o, "id");
  d.slave_address = rd.uint<std::uint8_t>(*o, "slaveAddress");
  d.profile_id = rd.uint<std::uint8_t>(*o, "profileId");
  d.enabled = rd.boolean(*o, "enabled");
  if (const json* m = rd.required(*o, "activeReadMask")) {
    if (auto mo = rd.open(*m, "JsonMask", kMaskKeys)) {
      // The mask comes as two 32-bit halves. They are held in 64 bits so that the shift by 32 is
      // defined: high = 2 sets bit 33, which selects entry id 33.
      std::uint64_t low = rd.uint<std::uint32_t>(*mo, "low");
      std::uint64_t high = rd.uint<std::uint32_t>(*mo, "high");
      d.active_read_mask = low | (high << 32);
    }
  }
  return d;
}

ModbusPoint read_point(Rd& rd, const json& v) {
  ModbusPoint p;
  auto o = rd.open(v, "JsonPoint", kPointKeys);
  if (!o) return p;
  p.id = rd.uint<std::uint16_t>(*o, "id");
  p.device_id = rd.uint<std::uint16_t>(*o, "deviceId");
  p.entry_id = rd.uint<std::uint8_t>(*o, "entryId");
  return p;
}

}  // namespace

// Reads the sections in turn; after a failure sequence returns null, so the remaining sections are
// skipped. The result is either a complete configuration or the first message. Duplicate ids and
// record order are not looked at here.
Result<ModbusConfig> read_modbus_config(const json& v) {
  Rd rd;
  ModbusConfig c;
  if (auto o = rd.open(v, "JsonConfig", kConfigKeys)) {
    c.generation = rd.uint<std::uint32_t>(*o, "generation");
    if (const json* a = rd.sequence(*o, "profiles"))
      for (const auto& x : *a) {
        if (rd.failed()) break;
        c.profiles.push_back(read_profile(rd, x));
      }
    if (const json* a = rd.sequence(*o, "devices"))
      for (const auto& x : *a) {
        if (rd.failed()) break;
        c.devices.push_back(read_device(rd, x));
      }
    if (const json* a = rd.sequence(*o, "points"))
      for (const auto& x : *a) {
        if (rd.failed()) break;
        c.points.push_back(read_point(rd, x));
      }
  }
  if (rd.failed()) return fail(std::move(rd.err));
  return c;
}

// Checks widths alone; whether the limits make sense together is decided by caps_valid.
Result<ModbusCapabilities> read_modbus_capabilities(const json& v) {
  Rd rd;
  ModbusCapabilities c;
  if (auto o = rd.open(v, "JsonCapabilities", kCapabilityKeys)) {
    c.max_devices = rd.uint<std::uint16_t>(*o, "maxDevices");
    c.max_profiles = rd.uint<std::uint8_t>(*o, "maxProfiles");
    c.max_entries_per_profile = rd.uint<std::uint8_t>(*o, "maxEntriesPerProfile");
    c.max_active_reads = rd.uint<std::uint16_t>(*o, "maxActiveReads");
    c.max_points = rd.uint<std::uint16_t>(*o, "maxPoints");
    c.max_body_bytes = rd.uint<std::uint16_t>(*o, "maxBodyBytes");
    c.supported_read_functions = rd.uint<std::uint16_t>(*o, "supportedReadFunctions");
    c.supported_write_functions = rd.uint<std::uint32_t>(*o, "supportedWriteFunctions");
    c.supported_value_kinds = rd.uint<std::uint16_t>(*o, "supportedValueKinds");
    c.supported_access = rd.uint<std::uint8_t>(*o, "supportedAccess");
    c.max_pages = rd.uint<std::uint8_t>(*o, "maxPages");
    c.max_page_bytes = rd.uint<std::uint16_t>(*o, "maxPageBytes");
    c.max_write_queue = rd.uint<std::uint8_t>(*o, "maxWriteQueue");
    c.features = rd.uint<std::uint32_t>(*o, "features");
    c.max_total_entries = rd.uint<std::uint16_t>(*o, "maxTotalEntries");
    c.max_ranged_entries = rd.uint<std::uint16_t>(*o, "maxRangedEntries");
  }
  if (rd.failed()) return fail(std::move(rd.err));
  return c;
}

// Changes nothing in the configuration; it only refuses codes outside their sets. It has to run
// before validation, where check_entry uses these codes as shift counts, and a count of 32 or more
// would be undefined.
Result<void> convert_modbus_codes(const ModbusConfig& config) {
  auto bad = [](std::string_view field, unsigned value) {
    return fail("canonical Modbus field '" + std::string(field) + "' has invalid value " + std::to_string(value) +
                " (InvalidEnum)");
  };
  for (const auto& p : config.profiles)
    for (const auto& e : p.entries) {
      // 0 stands for "no read"; 1 to 4 are the standard Modbus read functions.
      if (e.read_function > 4) return bad("readFunction", e.read_function);
      // The write codes have gaps, so they are listed rather than bounded: 0 for no write, 5 and 6
      // for a single coil or register, 15 and 16 for several.
      switch (e.write_function) {
        case 0: case 5: case 6: case 15: case 16: break;
        default: return bad("writeFunction", e.write_function);
      }
      if (e.access < 1 || e.access > 3) return bad("access", e.access);
      if (e.value_kind < 1 || e.value_kind > 7) return bad("valueKind", e.value_kind);
      if (e.word_order > 3) return bad("wordOrder", e.word_order);
      if (e.bit_source > 2) return bad("bitSource", e.bit_source);
      if (e.verification > 3) return bad("verification", e.verification);
    }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Validation.

namespace {

// Bit n stands for function n, the same numbering as in the capability masks.
constexpr std::uint32_t kWriteFunctionMask = (1u << 5) | (1u << 6) | (1u << 15) | (1u << 16);
constexpr std::uint16_t kMaxPointId = 0xEFFF;

// Checks that the capabilities agree with themselves before they are used as limits. In the masks
// bit n stands for code n, hence 0x1E for read functions 1 to 4, 0xFE for value kinds 1 to 7 and
// 0x0E for access 1 to 3.
bool caps_valid(const ModbusCapabilities& c) {
  const bool writes = c.supported_write_functions != 0;
  // Several fields must be zero together: page count, page size and feature bit 0, and likewise
  // the write functions, the write queue and feature bit 1. Feature bits 2 to 4 belong to the
  // write verifications, so they need write support too. With write functions 5 and 6 (mask 0x60),
  // for example, a queue of 0 is refused.
  return c.max_devices >= 1 && c.max_devices <= 128 && c.max_profiles >= 1 && c.max_profiles <= 128 &&
         c.max_entries_per_profile >= 1 && c.max_entries_per_profile <= 64 && c.max_active_reads >= 1 &&
         c.max_active_reads <= 1024 && c.max_points >= 1 && c.max_body_bytes >= 1 &&
         (c.supported_read_functions & ~0x1Eu) == 0 && (c.supported_write_functions & ~kWriteFunctionMask) == 0 &&
         c.supported_value_kinds != 0 && (c.supported_value_kinds & ~0xFEu) == 0 && c.supported_access != 0 &&
         (c.supported_access & ~0x0Eu) == 0 && (c.max_pages == 0) == (c.max_page_bytes == 0) &&
         (c.max_pages == 0) == ((c.features & 1) == 0) && (c.max_write_queue == 0) == !writes &&
         c.features <= 31 && ((c.features & 2) != 0) == writes && ((c.features & 0x1C) == 0 || writes) &&
         c.max_total_entries >= 1 && c.max_total_entries <= 1024 && c.max_ranged_entries <= c.max_total_entries;
}

// A bound of 0 still counts, because it is the presence of minimum or maximum that is tested; a
// tolerance counts when it is not zero.
bool is_ranged(const ModbusEntry& e) { return e.minimum || e.maximum || e.tolerance != 0.0f; }
// Access 1 is read-only, 2 write-only and 3 both, as check_entry ties them to the function codes.
bool is_writable(const ModbusEntry& e) { return e.access == 2 || e.access == 3; }

enum class RegTable { None, Coils, Discrete, Holding, Input };

// Finds which of the four separate Modbus address spaces an entry uses. The read function decides;
// the write function is asked for entries without one, so a write-only entry with function 6 is
// compared with those read by function 3.
RegTable register_table(const ModbusEntry& e) {
  switch (e.read_function) {
    case 1: return RegTable::Coils;
    case 2: return RegTable::Discrete;
    case 3: return RegTable::Holding;
    case 4: return RegTable::Input;
    default: break;
  }
  switch (e.write_function) {
    case 5: case 15: return RegTable::Coils;
    case 6: case 16: return RegTable::Holding;
    default: return RegTable::None;
  }
}

// Half open: end is the first bit after the range.
struct BitRange { std::uint64_t begin, end; };

// Puts entries on a common bit scale. Two registers at address 100 cover 1600 to 1632; a field of
// 2 bits at offset 3 in register 10 covers 163 to 165. With bit source 1 the addresses themselves
// count bits, so nothing is multiplied; such entries lie in the coil or discrete tables, whose
// ranges are not compared with registers.
BitRange bit_range(const ModbusEntry& e) {
  std::uint64_t a = e.address;
  switch (e.bit_source) {
    case 2: return {a * 16 + e.bit_offset, a * 16 + e.bit_offset + e.bit_width};
    case 1: return {a, a + e.span};
    default: return {a * 16, a * 16 + std::uint64_t(e.span) * 16};
  }
}

// Tells whether two entries of a profile claim the same bits. Disabled entries claim nothing, and
// neither do entries in different tables.
bool overlaps(const ModbusEntry& a, const ModbusEntry& b) {
  if (!a.enabled || !b.enabled) return false;
  RegTable ta = register_table(a);
  if (ta != register_table(b)) return false;
  // Two read-only entries may look at the same data through the same function; once one of them
  // can write, sharing bits is refused.
  if (a.access == 1 && b.access == 1 && a.read_function == b.read_function) return false;
  BitRange ra = bit_range(a), rb = bit_range(b);
  // Ranges that merely touch do not overlap: 1600 to 1632 and 1632 to 1648 may stand side by side.
  return ra.begin < rb.end && rb.begin < ra.end;
}

// Checks one entry by itself against the capabilities. The codes must already have passed
// convert_modbus_codes. The first rule broken gives the status, so moving a check changes what is
// reported.
Status check_entry(const ModbusEntry& e, const ModbusCapabilities& c) {
  if (e.id > 63) return Status::ReservedId;
  // The end may reach 65536 but not pass it: address 65535 with span 1 fits, with span 2 it does
  // not.
  if (e.span == 0 || std::uint32_t(e.address) + e.span > 65536) return Status::AddressRange;
  // Access and functions must say the same: write-only exactly when there is no read function,
  // read-only exactly when there is no write function.
  if ((e.access == 2) != (e.read_function == 0) || (e.access == 1) != (e.write_function == 0))
    return Status::AccessMismatch;
  if (e.read_function != 0 && !(c.supported_read_functions & (1u << e.read_function)))
    return Status::FunctionUnsupported;
  if (e.write_function != 0 && !(c.supported_write_functions & (1u << e.write_function)))
    return Status::FunctionUnsupported;
  if (!(c.supported_access & (1u << e.access))) return Status::AccessMismatch;
  if (!(c.supported_value_kinds & (1u << e.value_kind))) return Status::ValueKindUnsupported;
  const std::uint8_t rf = e.read_function, wf = e.write_function;
  // Kind 6 is a bit field of 1 to 32 bits; the bit source says whether it comes from single-bit
  // addresses or from inside registers.
  if (e.value_kind == 6) {
    if (e.bit_width < 1 || e.bit_width > 32 || e.bit_source == 0) return Status::BitRange;
    if (e.bit_source == 1) {
      // Here one address is one bit, so the span must equal the width and an offset has no
      // meaning. Function 5 writes a single coil, hence width 1 below.
      if (e.bit_offset != 0 || e.span != e.bit_width) return Status::SpanMismatch;
      if (rf > 2) return Status::AccessMismatch;
      if (wf == 5 && e.bit_width != 1) return Status::SpanMismatch;
      if (!(wf == 0 || wf == 15 || wf == 5)) return Status::AccessMismatch;
    } else {
      if (!(rf == 0 || rf == 3 || rf == 4)) return Status::AccessMismatch;
      if (!(wf == 0 || wf == 6 || wf == 16)) return Status::AccessMismatch;
      // The field must end inside the registers it names: with span 1, offset 12 and width 4 end
      // at 16 and fit, while width 5 does not.
      if (std::uint32_t(e.bit_offset) + e.bit_width > std::uint32_t(e.span) * 16) return Status::BitRange;
    }
  } else {
    if (e.bit_source != 0 || e.bit_offset != 0 || e.bit_width != 0) return Status::BitRange;
    if (!(rf == 0 || rf == 3 || rf == 4) || !(wf == 0 || wf == 6 || wf == 16)) return Status::AccessMismatch;
    // Kinds 3 to 5 take two registers and the other kinds on this branch one. Function 6 writes a
    // single register, so it cannot carry the two-register kinds.
    const bool two = e.value_kind >= 3 && e.value_kind <= 5;
    if (e.span != (two ? 2 : 1) || (two && wf == 6)) return Status::SpanMismatch;
  }
  // Must come before the range check: comparisons with NaN are false, so a NaN bound or tolerance
  // would pass there.
  if (!std::isfinite(e.scale) || !std::isfinite(e.offset) || (e.minimum && !std::isfinite(*e.minimum)) ||
      (e.maximum && !std::isfinite(*e.maximum)) || !std::isfinite(e.tolerance))
    return Status::NonFinite;
  if ((e.minimum && e.maximum && *e.minimum > *e.maximum) || e.tolerance < 0) return Status::RangeInvalid;
  // An interval is required for whatever can be read and must be 0 for write-only entries.
  if ((e.poll_interval_ms == 0) != (e.access == 2)) return Status::PollInterval;
  switch (e.verification) {
    case 0:
      if (e.vendor_sequence_id != 0) return Status::VerificationInvalid;
      break;
    case 1:
    case 2: {
      // Verification 1 needs feature bit 2 (value 4) and verification 2 needs bit 3 (value 8);
      // both also need a writable entry.
      std::uint32_t bit = e.verification == 1 ? 4 : 8;
      if (!is_writable(e) || !(c.features & bit) || e.vendor_sequence_id != 0) return Status::VerificationInvalid;
      break;
    }
    default:
      // What remains is verification 3: it needs a non-zero sequence id and feature bit 4 (value
      // 16).
      if (!is_writable(e) || e.vendor_sequence_id == 0 || !(c.features & 16)) return Status::VendorSequenceUnsupported;
  }
  return Status::Ok;
}

// Returns a pointer into the configuration, good as long as its profiles are not changed; null
// when no profile has the id.
const ModbusProfile* find_profile(const ModbusConfig& c, std::uint8_t id) {
  for (const auto& p : c.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

const ModbusEntry* find_entry(const ModbusProfile& p, std::uint8_t id) {
  for (const auto& e : p.entries)
    if (e.id == id) return &e;
  return nullptr;
}

Result<std::size_t, Status> body_size_of(const ModbusConfig& c) {
  std::vector<std::size_t> counts;
  counts.reserve(c.profiles.size());
  for (const auto& p : c.profiles) counts.push_back(p.entries.size());
  return modbus_body_size(counts, c.devices.size(), c.points.size());
}

}  // namespace

// Computes the exact size the writer fills: one profile with 3 entries, 2 devices and 4 points
// give 12 + 10 + 120 + 26 + 20 = 188 bytes. Arithmetic that would overflow is reported as
// BodyTooLarge instead of wrapping to a small size.
Result<std::size_t, ModbusConfigStatus> modbus_body_size(std::span<const std::size_t> entry_counts,
                                                         std::size_t devices, std::size_t points) {
  auto mul = [](std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); };
  auto add = [](std::size_t& acc, std::size_t v) { return !__builtin_add_overflow(acc, v, &acc); };
  std::size_t entries = 0;
  for (auto n : entry_counts)
    if (!add(entries, n)) return fail(Status::BodyTooLarge);
  // Fixed part: 4 bytes of magic, 4 of generation, 1 each for the profile and device counts and 2
  // for the point count. This and the record sizes below must change together with the writer.
  std::size_t total = 12, part = 0;
  if (!mul(10, entry_counts.size(), part) || !add(total, part)) return fail(Status::BodyTooLarge);
  if (!mul(40, entries, part) || !add(total, part)) return fail(Status::BodyTooLarge);
  if (!mul(13, devices, part) || !add(total, part)) return fail(Status::BodyTooLarge);
  if (!mul(5, points, part) || !add(total, part)) return fail(Status::BodyTooLarge);
  return total;
}

// Goes from cheap limits on counts and size to profiles with their entries, then devices, unused
// profiles and points. Each stage relies on the one before: devices look up profiles already known
// to be unique, and points are compared with the number the devices call for.
ModbusConfigStatus validate_modbus_config(const ModbusConfig& c, const ModbusCapabilities& caps) {
  if (!caps_valid(caps)) return Status::CapabilityInvalid;
  if (c.profiles.size() > caps.max_profiles) return Status::TooManyProfiles;
  if (c.devices.size() > caps.max_devices || c.devices.size() >= 256) return Status::TooManyDevices;
  if (c.points.size() > caps.max_points) return Status::TooManyPoints;
  // Generation 0 is reserved for the completely empty configuration.
  if (c.generation == 0 && !(c.profiles.empty() && c.devices.empty() && c.points.empty()))
    return Status::GenerationInvalid;
  auto size = body_size_of(c);
  if (!size || *size > caps.max_body_bytes) return Status::BodyTooLarge;

  std::size_t total_entries = 0, ranged = 0;
  for (const auto& p : c.profiles) {
    total_entries += p.entries.size();
    for (const auto& e : p.entries) ranged += is_ranged(e) ? 1 : 0;
  }
  if (total_entries > caps.max_total_entries) return Status::TooManyEntries;
  if (ranged > caps.max_ranged_entries) return Status::TooManyRangedEntries;

  for (std::size_t i = 0; i < c.profiles.size(); ++i) {
    const auto& p = c.profiles[i];
    if (p.id == 0 || p.revision == 0) return Status::ReservedId;
    for (std::size_t j = 0; j < i; ++j)
      if (c.profiles[j].id == p.id) return Status::DuplicateId;
    if (p.entries.size() > caps.max_entries_per_profile) return Status::TooManyEntries;
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k < p.entries.size(); ++k) {
      const auto& e = p.entries[k];
      // Tested before the shifts below, which are undefined for 64 or more; seen has one bit for
      // each possible id.
      if (e.id > 63) return Status::ReservedId;
      if (seen & (1ull << e.id)) return Status::DuplicateId;
      seen |= 1ull << e.id;
      if (auto s = check_entry(e, caps); s != Status::Ok) return s;
      // Compares with earlier entries, so each pair is tested once. Entries of different profiles
      // are not compared, since a device uses a single profile.
      for (std::size_t j = 0; j < k; ++j)
        if (overlaps(p.entries[j], e)) return Status::AddressOverlap;
    }
  }

  std::size_t active_reads = 0, expected_points = 0;
  for (std::size_t i = 0; i < c.devices.size(); ++i) {
    const auto& d = c.devices[i];
    if (d.id == 0) return Status::ReservedId;
    // 1 to 247 are the Modbus addresses of single devices; 0 is the broadcast address.
    if (d.slave_address < 1 || d.slave_address > 247) return Status::AddressRange;
    for (std::size_t j = 0; j < i; ++j) {
      if (c.devices[j].id == d.id) return Status::DuplicateId;
    }
    // A second pass over the same devices, so that a repeated id is reported ahead of a shared
    // slave address, whichever earlier device has it.
    for (std::size_t j = 0; j < i; ++j)
      if (c.devices[j].slave_address == d.slave_address) return Status::AddressConflict;
    const ModbusProfile* p = find_profile(c, d.profile_id);
    if (!p) return Status::MissingProfile;
    std::size_t reads = 0;
    // Bit n selects the entry with id n, not the nth entry: mask 5 asks for ids 0 and 2. The mask
    // is checked for disabled devices too.
    for (unsigned bit = 0; bit < 64; ++bit) {
      if (!(d.active_read_mask & (1ull << bit))) continue;
      const ModbusEntry* e = find_entry(*p, std::uint8_t(bit));
      if (!e) return Status::MaskOutsideProfile;
      if (!e->enabled || e->access == 2) return Status::MaskSelectsUnreadable;
      ++reads;
    }
    // Disabled devices add nothing to the totals, so they use up no read or point limit.
    if (d.enabled) {
      active_reads += reads;
      if (active_reads > caps.max_active_reads) return Status::TooManyActiveReads;
      // One point is expected for each enabled entry that can be written or is selected for
      // reading. If a profile has a selected read-only entry, an unselected read-only one and a
      // read-write one, the device calls for 2 points.
      for (const auto& e : p->entries)
        if (e.enabled && (is_writable(e) || (d.active_read_mask & (1ull << e.id)))) ++expected_points;
      if (expected_points > caps.max_points) return Status::TooManyPoints;
    }
  }

  for (const auto& p : c.profiles) {
    bool used = false;
    for (const auto& d : c.devices) used = used || d.profile_id == p.id;
    if (!used) return Status::UnreferencedProfile;
  }

  for (std::size_t i = 0; i < c.points.size(); ++i) {
    const auto& pt = c.points[i];
    if (pt.id < 1 || pt.id > kMaxPointId || pt.entry_id > 63) return Status::ReservedId;
    for (std::size_t j = 0; j < i; ++j) {
      const auto& q = c.points[j];
      // Points must be unique twice over: by id, and by the device and entry they stand for.
      if (q.id == pt.id || (q.device_id == pt.device_id && q.entry_id == pt.entry_id)) return Status::DuplicateId;
    }
    const ModbusDevice* d = nullptr;
    for (const auto& x : c.devices)
      if (x.id == pt.device_id) d = &x;
    if (!d) return Status::InvalidArgument;
    const ModbusProfile* p = find_profile(c, d->profile_id);
    if (!p) return Status::MissingProfile;
    const ModbusEntry* e = find_entry(*p, pt.entry_id);
    // Shares the status of a mask bit without an entry: here it means that the point names an
    // entry its device's profile does not have.
    if (!e) return Status::MaskOutsideProfile;
    if (!d->enabled || !e->enabled) return Status::InvalidArgument;
    // A read-only entry that is not selected is not among the expected points.
    if (e->access == 1 && !(d->active_read_mask & (1ull << e->id))) return Status::InvalidArgument;
  }
  // The points are distinct and each is one of those expected, so an equal count proves that none
  // is missing, without a search for the absent one.
  if (c.points.size() != expected_points) return Status::InvalidArgument;
  return Status::Ok;
}

// ---------------------------------------------------------------------------------------------
// Canonical writer.

namespace {

// Index of the record with the smallest id above `last` (or the smallest at all), without sorting.
template <class T, class Id>
std::optional<std::size_t> next_in_order(const std::vector<T>& items, std::optional<Id> last, Id T::*id) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Id v = items[i].*id;
    // Equal ids are skipped too, so of two records with id 3 the second is never found; the search
    // runs dry early and the writer reports NonCanonicalOrder.
    if (last && v <= *last) continue;
    // For ids 7, 2, 5 successive calls find 2, 5 and 7. Each call scans the whole list, which
    // leaves the caller's configuration untouched at quadratic cost.
    if (!best || v < items[*best].*id) best = i;
  }
  return best;
}

Status writer_status(const WireError& e) {
  return e.is<wire::OutputTooSmall>() ? Status::BufferTooSmall : Status::InvalidArgument;
}

// Returns from the enclosing function on a failed write, so it fits just where the result's error
// type is the status. The do/while makes it act as one statement.
#define PUT(expr)                                        \
  do {                                                   \
    if (auto _r = (expr); !_r) return fail(writer_status(_r.error())); \
  } while (0)

}  // namespace

// Writes the records by ascending id, whatever their order in the input, so equal content gives
// equal bytes. It relies on prior validation for the counts and codes, and checks just space, id
// order and the wake values itself. After a failure the buffer may already hold part of the body.
Result<std::size_t, ModbusConfigStatus> write_modbus_config_body(const ModbusConfig& c, std::span<std::uint8_t> out) {
  auto size = body_size_of(c);
  if (!size) return fail(size.error());
  if (out.size() < *size) return fail(Status::BufferTooSmall);
  // Limits the writer to the computed size, so a larger buffer is not written past the body.
  Writer w(out.first(*size));
  static constexpr std::uint8_t kMagic[] = {'Q', 'M', 'O', 'D'};
  PUT(w.put(kMagic));
  PUT(w.put_u32(c.generation));
  // One byte holds the count because validation allows at most 128 profiles; 256 would be written
  // as 0.
  PUT(w.put_u8(std::uint8_t(c.profiles.size())));

  std::optional<std::uint8_t> last_profile;
  for (std::size_t n = 0; n < c.profiles.size(); ++n) {
    auto idx = next_in_order(c.profiles, last_profile, &ModbusProfile::id);
    if (!idx) return fail(Status::NonCanonicalOrder);
    const auto& p = c.profiles[*idx];
    last_profile = p.id;
    // A profile without wake is written as one with default values, so the body does not tell the
    // two apart.
    ModbusWake wake = p.wake.value_or(ModbusWake{});
    PUT(w.put_u8(p.id));
    PUT(w.put_u16(p.preset_id));
    PUT(w.put_u16(p.revision));
    PUT(w.put_u8(std::uint8_t(p.entries.size())));
    // The wake limits are checked here and not in validation. Attempts may be 0 or 2 to 8, and a
    // settle time needs attempts: 200 ms with 0 attempts is refused, with 2 it passes.
    if (wake.settle_ms > 30000 || wake.attempts > 8 || wake.attempts == 1 ||
        (wake.settle_ms != 0 && wake.attempts == 0))
      return fail(Status::InvalidArgument);
    PUT(w.put_u16(wake.settle_ms));
    PUT(w.put_u8(wake.attempts));
    // A zero byte that brings the profile header to the 10 bytes counted in modbus_body_size.
    PUT(w.put_u8(0));
    std::optional<std::uint8_t> last_entry;
    for (std::size_t k = 0; k < p.entries.size(); ++k) {
      auto ei = next_in_order(p.entries, last_entry, &ModbusEntry::id);
      if (!ei) return fail(Status::NonCanonicalOrder);
      const auto& e = p.entries[*ei];
      last_entry = e.id;
      // Bit 0 is enabled, bit 1 says that a minimum is present and bit 2 a maximum: an enabled
      // entry with just a minimum gives 3.
      std::uint8_t flags = (e.enabled ? 1 : 0) | (e.minimum ? 2 : 0) | (e.maximum ? 4 : 0);
      PUT(w.put_u8(e.id));
      PUT(w.put_u8(flags));
      PUT(w.put_u16(e.address));
      PUT(w.put_u16(e.span));
      // One byte each, in this fixed order; the ten bytes are part of the 40 counted for an entry.
      const std::uint8_t codes[] = {e.read_function, e.write_function, e.access,    e.value_kind,
                                    e.word_order,    e.bit_source,     e.bit_offset, e.bit_width,
                                    e.verification,  e.vendor_sequence_id};
      PUT(w.put(codes));
      PUT(w.put_f32(e.scale));
      PUT(w.put_f32(e.offset));
      // An absent bound is written as 0 to keep the record's length fixed; the flags tell it from
      // a real bound of 0.
      PUT(w.put_f32(e.minimum.value_or(0.0f)));
      PUT(w.put_f32(e.maximum.value_or(0.0f)));
      PUT(w.put_f32(e.tolerance));
      PUT(w.put_u32(e.poll_interval_ms));
    }
  }

  PUT(w.put_u8(std::uint8_t(c.devices.size())));
  std::optional<std::uint16_t> last_device;
  for (std::size_t n = 0; n < c.devices.size(); ++n) {
    auto idx = next_in_order(c.devices, last_device, &ModbusDevice::id);
    if (!idx) return fail(Status::NonCanonicalOrder);
    const auto& d = c.devices[*idx];
    last_device = d.id;
    PUT(w.put_u16(d.id));
    PUT(w.put_u8(d.slave_address));
    PUT(w.put_u8(d.profile_id));
    PUT(w.put_u8(d.enabled ? 1 : 0));
    PUT(w.put_u64(d.active_read_mask));
  }

  PUT(w.put_u16(std::uint16_t(c.points.size())));
  std::optional<std::uint16_t> last_point;
  for (std::size_t n = 0; n < c.points.size(); ++n) {
    auto idx = next_in_order(c.points, last_point, &ModbusPoint::id);
    if (!idx) return fail(Status::NonCanonicalOrder);
    const auto& p = c.points[*idx];
    last_point = p.id;
    PUT(w.put_u16(p.id));
    PUT(w.put_u16(p.device_id));
    PUT(w.put_u8(p.entry_id));
  }
  return w.position();
}

// Runs the whole chain and puts the failing step into the message. A result means that the
// configuration was read, checked against these capabilities and written in full.
Result<std::vector<std::uint8_t>> compile_modbus_config(const json& config, const json& capabilities) {
  auto cfg = read_modbus_config(config);
  if (!cfg) return fail("invalid canonical Modbus config: " + cfg.error());
  auto caps = read_modbus_capabilities(capabilities);
  if (!caps) return fail("invalid canonical Modbus capabilities: " + caps.error());
  // Before validation, which shifts by these codes; its message is already complete and is passed
  // on as it is.
  if (auto conv = convert_modbus_codes(*cfg); !conv) return fail(conv.error());
  auto rejected = [](Status s) { return fail("canonical Modbus config rejected: " + std::string(modbus_status_name(s))); };
  if (auto s = validate_modbus_config(*cfg, *caps); s != Status::Ok) return rejected(s);
  auto size = body_size_of(*cfg);
  if (!size) return rejected(size.error());
  std::vector<std::uint8_t> body(*size);
  // Can still fail after a successful validation, for instance on wake values, so its status is
  // reported in the same way.
  auto written = write_modbus_config_body(*cfg, body);
  if (!written) return rejected(written.error());
  body.resize(*written);
  return body;
}

}  // namespace halvora::proto
