#include "convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "korvalin/enums.hpp"

namespace kpy {

namespace {

// Stores `value` in `slot` unless another thread (running while this one
// was in Python code) stored one first; the first value stays.
void keep_first(PyObject*& slot, Ref value) noexcept {
    if (slot == nullptr) slot = value.release();
}

Fallible<Ref> import_module(const char* name) noexcept {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text) return raised();
    return checked(PyImport_Import(text.get()));
}

Fallible<Ref> get_attr(PyObject* obj, const char* name) noexcept {
    return checked(PyObject_GetAttrString(obj, name));
}

Fallible<Ref> get_attr(PyObject* obj, Name& name) noexcept {
    auto key = name.get();
    if (!key) return raised();
    return checked(PyObject_GetAttr(obj, *key));
}

Fallible<std::int64_t> attr_i64(PyObject* obj, Name& name) noexcept {
    auto value = get_attr(obj, name);
    if (!value) return raised();
    const long long v = PyLong_AsLongLong(value->get());
    if (v == -1 && PyErr_Occurred()) return raised();
    return static_cast<std::int64_t>(v);
}

DatetimeApi g_datetime{};
bool g_datetime_ready = false;

// The attributes of the exact built-in `datetime` types, as their
// descriptors, taken from the classes with `g_datetime`. These types are
// built in and cannot be changed, and their instances have no `__dict__`, so
// an attribute of an object of exactly such a type is always what its
// descriptor gives: calling the descriptor directly reads the same value
// without the lookup. A subclass may override any attribute and is read
// through the ordinary lookup instead.
struct Descriptor {
    PyObject* descr = nullptr;
    descrgetfunc get = nullptr;

    Fallible<Ref> read(PyObject* obj) const noexcept {
        return checked(get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    }
    Fallible<std::int64_t> read_i64(PyObject* obj) const noexcept {
        auto value = read(obj);
        if (!value) return raised();
        const long long v = PyLong_AsLongLong(value->get());
        if (v == -1 && PyErr_Occurred()) return raised();
        return static_cast<std::int64_t>(v);
    }
};

struct ExactTypeReaders {
    Descriptor tzinfo;                // datetime.tzinfo
    std::array<Descriptor, 7> fields;  // datetime.year, ..., datetime.microsecond
    std::array<Descriptor, 3> span;    // timedelta.days, .seconds, .microseconds
    PyObject* timezone_utcoffset;      // the method timezone.utcoffset
};
ExactTypeReaders g_exact{};

constexpr const char* kWallClockFields[7] = {"year", "month", "day", "hour", "minute", "second", "microsecond"};
constexpr const char* kSpanFields[3] = {"days", "seconds", "microseconds"};

// The descriptor of a class attribute, owned by `keep` until the caller
// keeps it for the process.
Fallible<Descriptor> descriptor_of(PyObject* cls, const char* name, std::vector<Ref>& keep) {
    auto descr = get_attr(cls, name);
    if (!descr) return raised();
    auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(descr->get()), Py_tp_descr_get));
    if (get == nullptr) return raise(PyExc_TypeError, std::string("datetime's attribute ") + name + " is no descriptor");
    keep.push_back(std::move(*descr));
    return Descriptor{keep.back().get(), get};
}

Fallible<ExactTypeReaders> exact_type_readers(PyObject* datetime, PyObject* timedelta, PyObject* timezone,
                                              std::vector<Ref>& keep) {
    ExactTypeReaders readers{};
    auto tzinfo = descriptor_of(datetime, "tzinfo", keep);
    if (!tzinfo) return raised();
    readers.tzinfo = *tzinfo;
    for (std::size_t i = 0; i < 7; ++i) {
        auto d = descriptor_of(datetime, kWallClockFields[i], keep);
        if (!d) return raised();
        readers.fields[i] = *d;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        auto d = descriptor_of(timedelta, kSpanFields[i], keep);
        if (!d) return raised();
        readers.span[i] = *d;
    }
    auto utcoffset = get_attr(timezone, "utcoffset");
    if (!utcoffset) return raised();
    readers.timezone_utcoffset = utcoffset->get();
    keep.push_back(std::move(*utcoffset));
    return readers;
}
PyObject* g_enum_classes[3] = {nullptr, nullptr, nullptr};
PyObject* g_sequence_abc = nullptr;

constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::string type_name_of(PyObject* obj) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

// ---- cached objects -----------------------------------------------------

Fallible<const DatetimeApi*> datetime_api() noexcept {
    if (!g_datetime_ready) {
        auto module = import_module("datetime");
        if (!module) return raised();
        auto datetime = get_attr(module->get(), "datetime");
        if (!datetime) return raised();
        auto timedelta = get_attr(module->get(), "timedelta");
        if (!timedelta) return raised();
        auto tzinfo = get_attr(module->get(), "tzinfo");
        if (!tzinfo) return raised();
        auto timezone = get_attr(module->get(), "timezone");
        if (!timezone) return raised();
        auto utc = get_attr(timezone->get(), "utc");
        if (!utc) return raised();
        std::vector<Ref> keep;
        Fallible<ExactTypeReaders> readers = raised();
        try {
            readers = exact_type_readers(datetime->get(), timedelta->get(), timezone->get(), keep);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        if (!readers) return raised();
        if (!g_datetime_ready) {
            g_datetime = DatetimeApi{datetime->release(), timedelta->release(), tzinfo->release(),
                                     timezone->release(), utc->release()};
            g_exact = *readers;
            for (Ref& kept : keep) (void)kept.release();  // kept for the process, like the classes
            g_datetime_ready = true;
        }
    }
    return &g_datetime;
}

const char* enum_class_name(EnumClass which) noexcept {
    switch (which) {
        case EnumClass::Constellation: return "Constellation";
        case EnumClass::MarkerIcon: return "MarkerIcon";
        case EnumClass::TravelMode: return "TravelMode";
    }
    return "?";
}

Fallible<PyObject*> enum_class(EnumClass which) noexcept {
    PyObject*& slot = g_enum_classes[static_cast<int>(which)];
    if (slot == nullptr) {
        auto module = import_module("korvalin_sdk.enums");
        if (!module) return raised();
        auto cls = get_attr(module->get(), enum_class_name(which));
        if (!cls) return raised();
        keep_first(slot, std::move(*cls));
    }
    return slot;
}

// ---- numbers, booleans and texts ------------------------------------------

Fallible<float> to_f32(PyObject* obj) noexcept {
    auto value = to_f64(obj);
    if (!value) return raised();
    return static_cast<float>(*value);
}

Fallible<std::uint32_t> to_u32(PyObject* obj) noexcept {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return raised();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
    if (value > 0xFFFF'FFFFull) return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(value);
}

Fallible<bool> to_bool(PyObject* obj) noexcept {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // NumPy's boolean scalars are not `bool` but say what they are through
    // __bool__; they are the one other type accepted.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    static constinit Name module_name{"__module__"};
    static constinit Name qual_name{"__name__"};
    auto module = get_attr(type, module_name);
    if (!module) return raised();
    auto name = get_attr(type, qual_name);
    if (!name) return raised();
    const bool numpy = PyUnicode_Check(module->get()) &&
                       PyUnicode_CompareWithASCIIString(module->get(), "numpy") == 0 &&
                       PyUnicode_Check(name->get()) &&
                       (PyUnicode_CompareWithASCIIString(name->get(), "bool_") == 0 ||
                        PyUnicode_CompareWithASCIIString(name->get(), "bool") == 0);
    if (!numpy) return raise_type_error("'" + type_name_of(obj) + "' object cannot be converted to 'PyBool'");
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return raised();
    return truth == 1;
}

Fallible<std::string_view> to_text_view(PyObject* obj) noexcept {
    if (!PyUnicode_Check(obj)) {
        return raise_type_error("'" + type_name_of(obj) + "' object cannot be converted to 'PyString'");
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return raised();
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

Fallible<std::string> to_text(PyObject* obj) {
    auto view = to_text_view(obj);
    if (!view) return raised();
    return std::string(*view);
}

Fallible<Ref> optional_f64_to_py(std::optional<double> value) noexcept {
    if (!value) return none();
    return f64_to_py(*value);
}

Fallible<Ref> optional_f32_to_py(std::optional<float> value) noexcept {
    if (!value) return none();
    return f64_to_py(static_cast<double>(*value));
}

Fallible<Ref> u64_to_py(std::uint64_t value) noexcept {
    return checked(PyLong_FromUnsignedLongLong(value));
}

Fallible<Ref> text_to_py(std::string_view text) noexcept {
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

Fallible<Ref> optional_text_to_py(const std::optional<std::string>& text) noexcept {
    if (!text) return none();
    return text_to_py(*text);
}

// ---- lists ------------------------------------------------------------------

namespace detail {

Fallible<void> check_list_argument(PyObject* obj) noexcept {
    if (PyUnicode_Check(obj)) return raise_type_error("Can't extract `str` to `Vec`");
    if (PySequence_Check(obj)) return {};
    // The expected type is named after collections.abc.Sequence; the check
    // itself is the interpreter's sequence check.
    if (g_sequence_abc == nullptr) {
        auto module = import_module("collections.abc");
        if (!module) return raised();
        auto cls = get_attr(module->get(), "Sequence");
        if (!cls) return raised();
        keep_first(g_sequence_abc, std::move(*cls));
    }
    return raise_type_error("'" + type_name_of(obj) + "' object cannot be converted to 'Sequence'");
}

Fallible<std::size_t> capacity_hint(PyObject* obj, std::size_t cap) noexcept {
    const Py_ssize_t length = PyObject_Length(obj);
    if (length >= 0) return std::min(static_cast<std::size_t>(length), cap);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    PyErr_Clear();
    return 0;
}

}  // namespace detail

// ---- time -------------------------------------------------------------------

namespace {

Fallible<Span> span_of_fields(std::int64_t days, std::int64_t seconds, std::int64_t micros) noexcept {
    // A timedelta keeps |days| below 10^9, seconds in [0, 86400) and
    // microseconds in [0, 10^6); a subclass that reports other values is
    // normalised here rather than trusted.
    if (days > 1'000'000'000 || days < -1'000'000'000 || seconds > 1'000'000'000'000 ||
        seconds < -1'000'000'000'000 || micros > 1'000'000'000'000 || micros < -1'000'000'000'000) {
        return raise(PyExc_OverflowError, "timedelta out of range");
    }
    const std::int64_t secs = days * kSecondsPerDay + seconds + floor_div(micros, 1'000'000);
    const std::int64_t rest = micros - floor_div(micros, 1'000'000) * 1'000'000;
    return Span{secs, static_cast<std::int32_t>(rest)};
}

// The span of a `timedelta` or subclass, `api` ready: an exact `timedelta`
// through its descriptors, a subclass through the attribute lookup.
Fallible<Span> span_of_timedelta(PyObject* obj) noexcept {
    if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(g_datetime.timedelta)) {
        std::int64_t fields[3];
        for (std::size_t i = 0; i < 3; ++i) {
            auto v = g_exact.span[i].read_i64(obj);
            if (!v) return raised();
            fields[i] = *v;
        }
        return span_of_fields(fields[0], fields[1], fields[2]);
    }
    static constinit Name days_name{"days"};
    static constinit Name seconds_name{"seconds"};
    static constinit Name micros_name{"microseconds"};
    auto days = attr_i64(obj, days_name);
    if (!days) return raised();
    auto seconds = attr_i64(obj, seconds_name);
    if (!seconds) return raised();
    auto micros = attr_i64(obj, micros_name);
    if (!micros) return raised();
    return span_of_fields(*days, *seconds, *micros);
}

}  // namespace

Fallible<Span> timedelta_to_span(PyObject* obj) noexcept {
    auto api = datetime_api();
    if (!api) return raised();
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>((*api)->timedelta)) {
        const int ok = PyObject_IsInstance(obj, (*api)->timedelta);
        if (ok < 0) return raised();
        if (ok == 0) return raise_type_error("'" + type_name_of(obj) + "' object cannot be converted to 'PyDelta'");
    }
    return span_of_timedelta(obj);
}

namespace {

// The wall-clock fields of a datetime: year, month, day, hour, minute,
// second, microsecond.
using WallClock = std::array<std::int64_t, 7>;

// Its zone: for an exact `datetime` through the descriptor, for a subclass
// through the attribute lookup.
Fallible<Ref> tzinfo_of(PyObject* obj, bool exact) noexcept {
    if (exact) return g_exact.tzinfo.read(obj);
    static constinit Name tzinfo_name{"tzinfo"};
    return get_attr(obj, tzinfo_name);
}

Fallible<WallClock> wall_clock_of(PyObject* obj, bool exact) noexcept {
    static constinit Name names[7] = {Name{"year"}, Name{"month"},  Name{"day"},        Name{"hour"},
                                      Name{"minute"}, Name{"second"}, Name{"microsecond"}};
    WallClock wall{};
    for (std::size_t i = 0; i < 7; ++i) {
        auto v = exact ? g_exact.fields[i].read_i64(obj) : attr_i64(obj, names[i]);
        if (!v) return raised();
        wall[i] = *v;
    }
    return wall;
}

// The zone's fixed offset in whole seconds, truncated towards zero.
Fallible<std::int64_t> fixed_offset_seconds(PyObject* tz, const DatetimeApi& api) noexcept {
    // timezone.utc's offset is zero by definition, and `timezone` cannot be
    // subclassed, so its utcoffset need not be asked.
    if (tz == api.utc) return 0;
    Fallible<Ref> offset = raised();
    PyObject* call_args[] = {tz, Py_None};
    if (Py_TYPE(tz) == reinterpret_cast<PyTypeObject*>(api.timezone)) {
        offset = checked(PyObject_Vectorcall(g_exact.timezone_utcoffset, call_args, 2, nullptr));
    } else {
        static constinit Name utcoffset_name{"utcoffset"};
        auto method = utcoffset_name.get();
        if (!method) return raised();
        offset = checked(PyObject_VectorcallMethod(*method, call_args, 2, nullptr));
    }
    if (!offset) return raised();
    if (offset->get() == Py_None) {
        Ref repr = Ref::steal(PyObject_Repr(tz));
        if (!repr) return raised();
        auto text = to_text_view(repr.get());
        if (!text) return raised();
        return raise_type_error(std::string(*text) + " is not a fixed offset timezone");
    }
    auto span = timedelta_to_span(offset->get());
    if (!span) return raised();
    std::int64_t seconds = span->seconds;
    if (seconds < 0 && span->microseconds > 0) ++seconds;
    if (seconds >= kSecondsPerDay || seconds <= -kSecondsPerDay) return raise_value_error("fixed offset out of bounds");
    return seconds;
}

}  // namespace

// The steps are the same for every datetime: its zone, the zone's offset,
// then the wall-clock fields. An exact `datetime` is read through the
// descriptors of its attributes, skipping their lookup; a subclass through
// the lookup, so that an attribute it overrides (its zone, a field) is read
// as it says.
Fallible<korvalin::UtcDateTime> datetime_to_utc(PyObject* obj) noexcept {
    auto api_result = datetime_api();
    if (!api_result) return raised();
    const DatetimeApi& api = **api_result;
    const bool exact = Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(api.datetime);
    if (!exact) {
        const int ok = PyObject_IsInstance(obj, api.datetime);
        if (ok < 0) return raised();
        if (ok == 0) return raise_type_error("'" + type_name_of(obj) + "' object cannot be converted to 'PyDateTime'");
    }
    auto tz = tzinfo_of(obj, exact);
    if (!tz) return raised();
    if (tz->get() == Py_None) return raise_type_error("expected a datetime with non-None tzinfo");
    auto offset_seconds = fixed_offset_seconds(tz->get(), api);
    if (!offset_seconds) return raised();
    auto fields = wall_clock_of(obj, exact);
    if (!fields) return raised();
    const auto [year, month, day, hour, minute, second, microsecond] = *fields;

    const auto in = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
    if (!in(year, korvalin::kMinYear, korvalin::kMaxYear) || !in(month, 1, 12) || !in(day, 1, 31) ||
        !in(hour, 0, 23) || !in(minute, 0, 59) || !in(second, 0, 59) || !in(microsecond, 0, 999'999)) {
        return raise_value_error("invalid date or time");
    }
    const auto civil = korvalin::UtcDateTime::from_civil(
        korvalin::CivilDate{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month),
                            static_cast<std::uint8_t>(day)},
        static_cast<std::uint32_t>(hour), static_cast<std::uint32_t>(minute), static_cast<std::uint32_t>(second),
        static_cast<std::uint32_t>(microsecond) * 1000u);
    if (!civil) return raise_value_error("invalid date or time");
    const std::int64_t total = static_cast<std::int64_t>(civil->days_since_epoch()) * kSecondsPerDay +
                               civil->seconds_of_day() - *offset_seconds;
    const std::int64_t days = floor_div(total, kSecondsPerDay);
    const auto instant = korvalin::UtcDateTime::from_days(
        days, static_cast<std::uint32_t>(total - days * kSecondsPerDay), civil->nanoseconds());
    if (!instant) {
        Ref repr = Ref::steal(PyObject_Repr(obj));
        if (!repr) return raised();
        auto text = to_text_view(repr.get());
        if (!text) return raised();
        return raise_value_error("The datetime " + std::string(*text) + " contains an incompatible timezone");
    }
    return *instant;
}

namespace {

// The keyword form: every field checked by the constructor, which raises its
// ValueError for a year outside 1 to 9999; a leap second warns and keeps
// second 59.
Fallible<Ref> datetime_from_fields(const DatetimeApi& api, korvalin::UtcDateTime t) noexcept {
    const korvalin::CivilDate date = t.date();
    const std::uint32_t sod = t.seconds_of_day();
    std::uint32_t nanos = t.nanoseconds();
    if (nanos >= 1'000'000'000u) {
        nanos -= 1'000'000'000u;
        // A filter that turns the warning into an error is only reported:
        // the conversion still succeeds. An interruption raised by the
        // warnings machinery is raised when the call returns.
        if (PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0) {
            defer_or_report_current_exception();
        }
    }
    const long values[7] = {date.year, date.month, date.day, static_cast<long>(sod / 3600),
                            static_cast<long>(sod / 60 % 60), static_cast<long>(sod % 60),
                            static_cast<long>(nanos / 1000)};
    Ref ints[7];
    for (int i = 0; i < 7; ++i) {
        ints[i] = Ref::steal(PyLong_FromLong(values[i]));
        if (!ints[i]) return raised();
    }
    PyObject* call_args[] = {ints[0].get(), ints[1].get(), ints[2].get(), ints[3].get(),
                             ints[4].get(), ints[5].get(), ints[6].get(), api.utc};
    return checked(PyObject_Vectorcall(api.datetime, call_args, 8, nullptr));
}

}  // namespace

// The constructor's pickle form, datetime(state, tzinfo), takes the fields as
// ten bytes: year (two bytes, big-endian), month, day, hour, minute, second
// and microsecond (three bytes, big-endian). Pickles of every Python version
// load through it, so it stays; it skips the parsing of eight arguments,
// which is most of the cost of making a datetime. It does not check the
// fields, so only a year of 1 to 9999 without a leap second takes it; every
// other instant goes through the checked keyword form, which raises or warns.
Fallible<Ref> utc_to_datetime(korvalin::UtcDateTime t) noexcept {
    auto api = datetime_api();
    if (!api) return raised();
    const korvalin::CivilDate date = t.date();
    const std::uint32_t nanos = t.nanoseconds();
    if (date.year < 1 || date.year > 9999 || nanos >= 1'000'000'000u) return datetime_from_fields(**api, t);
    const std::uint32_t sod = t.seconds_of_day();
    const std::uint32_t micros = nanos / 1000;
    const char state[10] = {
        static_cast<char>(date.year >> 8), static_cast<char>(date.year & 0xff), static_cast<char>(date.month),
        static_cast<char>(date.day),       static_cast<char>(sod / 3600),       static_cast<char>(sod / 60 % 60),
        static_cast<char>(sod % 60),       static_cast<char>(micros >> 16),     static_cast<char>((micros >> 8) & 0xff),
        static_cast<char>(micros & 0xff),
    };
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(state, sizeof state));
    if (!bytes) return raised();
    PyObject* call_args[] = {bytes.get(), (*api)->utc};
    return checked(PyObject_Vectorcall((*api)->datetime, call_args, 2, nullptr));
}

Fallible<Ref> optional_utc_to_datetime(std::optional<korvalin::UtcDateTime> t) noexcept {
    if (!t) return none();
    return utc_to_datetime(*t);
}

// ---- enumeration members ------------------------------------------------

namespace {

std::string_view member_name_of(EnumClass which, std::uint8_t code) noexcept {
    switch (which) {
        case EnumClass::Constellation:
            if (auto c = korvalin::constellation_from_code(code)) return korvalin::constellation_member(*c);
            break;
        case EnumClass::MarkerIcon:
            if (auto i = korvalin::marker_icon_from_code(code)) return korvalin::marker_icon_member(*i);
            break;
        case EnumClass::TravelMode:
            if (code < korvalin::TravelMode::kKnownCount) {
                return korvalin::TravelMode(static_cast<korvalin::TravelMode::Kind>(code)).member();
            }
            break;
    }
    return {};
}

std::uint8_t member_count(EnumClass which) noexcept {
    switch (which) {
        case EnumClass::Constellation: return korvalin::kConstellationCount;
        case EnumClass::MarkerIcon: return korvalin::kMarkerIconCount;
        case EnumClass::TravelMode: return korvalin::TravelMode::kKnownCount;
    }
    return 0;
}

}  // namespace

Fallible<std::uint8_t> member_from_py(PyObject* obj, EnumClass which) noexcept {
    auto cls = enum_class(which);
    if (!cls) return raised();
    const int ok = PyObject_IsInstance(obj, *cls);
    if (ok < 0) return raised();
    const std::string class_name = enum_class_name(which);
    if (ok == 0) return raise_type_error("expected a " + class_name + " member, got " + type_name_of(obj));
    static constinit Name name_attr{"name"};
    auto name = get_attr(obj, name_attr);
    if (!name) return raised();
    auto text = to_text_view(name->get());
    if (!text) return raised();
    for (std::uint8_t code = 0; code < member_count(which); ++code) {
        if (member_name_of(which, code) == *text) return code;
    }
    return raise_value_error("this build has no " + class_name + "." + std::string(*text));
}

Fallible<Ref> member_to_py(EnumClass which, std::string_view member_name) noexcept {
    auto cls = enum_class(which);
    if (!cls) return raised();
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(member_name.data(), static_cast<Py_ssize_t>(member_name.size())));
    if (!name) return raised();
    return checked(PyObject_GetAttr(*cls, name.get()));
}

Fallible<Ref> constellation_to_py(std::uint8_t code) noexcept {
    const std::string_view name = member_name_of(EnumClass::Constellation, code);
    if (name.empty()) return raise_value_error("unknown constellation code " + std::to_string(code));
    return member_to_py(EnumClass::Constellation, name);
}

Fallible<Ref> marker_icon_to_py(std::uint8_t code) noexcept {
    const std::string_view name = member_name_of(EnumClass::MarkerIcon, code);
    if (name.empty()) return none();
    return member_to_py(EnumClass::MarkerIcon, name);
}

// ---- errors -------------------------------------------------------------------

std::unexpected<Raised> raise_sdk_error(const korvalin::SdkError& error) noexcept {
    try {
        const std::string message = error.message();
        return raise(error.is<korvalin::sdk_error::Io>() ? PyExc_OSError : PyExc_ValueError, message);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return raised();
    }
}

}  // namespace kpy
