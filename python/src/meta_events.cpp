// The classes `Meta` (file-level metadata), `EventMarker` (an event on the
// track, or a skipped one) and `EventMarkerStyle` (the icon and colour of one
// variant path). Their constructors convert the arguments and hand them to
// the core's validating constructors; their getters also serve records read
// from a file, which carry provenance, travel mode texts, icon names and
// colours that no constructor accepts.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/enums.hpp"
#include "korvalin/records.hpp"
#include "korvalin/text.hpp"
#include "payloads.hpp"

namespace kpy {

namespace {

using korvalin::TravelMode;

// "None", or "Some(...)" around the quoted text: how the representations
// show an optional text.
std::string optional_quoted(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(" + korvalin::quoted(*text) + ")";
}

Fallible<std::optional<std::string>> optional_text(PyObject* obj) { return to_optional(obj, to_text); }

// "TypeError: expected ..." for the message that lists why each reading of
// an argument failed.
std::string describe_exception(PyObject* exc) {
    // The type name is taken first, so a str() that fails still leaves the type in the message.
    std::string text = type_name_of(exc) + ": ";
    Ref str = Ref::steal(PyObject_Str(exc));
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), nullptr) : nullptr;
    // A str() that raises, or a text that cannot be encoded as UTF-8, comes here; the clear leaves
    // no exception set, so the caller can go on to raise its own TypeError.
    if (utf8 == nullptr) {
        PyErr_Clear();
        return text + "<exception str() failed>";
    }
    return text + utf8;
}

// Takes the current exception when it is an ordinary `Exception`, so that a
// failed reading can give way to the next one; anything else (a
// KeyboardInterrupt raised inside Python code the reading ran) stays set and
// gives null.
Ref take_ordinary_exception() {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc != nullptr && !PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
        // The exception goes back exactly as taken, and PyErr_SetRaisedException steals the
        // reference, so the empty Ref returned owns nothing.
        PyErr_SetRaisedException(exc);
        return Ref();
    }
    return Ref::steal(exc);
}

// ---- Meta -----------------------------------------------------------------------

// The `travel_mode` argument: a member of `korvalin_sdk.enums.TravelMode`
// this build has, else any `str` (a `str`-valued member included, so a
// newer build's mode travels as its text); the first reading that works
// wins.
Fallible<TravelMode> travel_mode_arg(PyObject* obj) {
    // First reading: the enum member, whose integer code is cast straight to a TravelMode kind.
    auto code = member_from_py(obj, EnumClass::TravelMode);
    if (code) return TravelMode(static_cast<TravelMode::Kind>(*code));
    // Taking the exception clears it, so the str reading starts with none set; an empty Ref means
    // a non-ordinary exception is still set, and returning raised() passes it on unchanged.
    Ref mode_error = take_ordinary_exception();
    if (!mode_error) return raised();

    // Both branches leave an exception set on failure: a str whose text cannot be read raises in
    // to_text, and any other type gets the TypeError raised here, so the second take always has
    // something to take.
    if (PyUnicode_Check(obj)) {
        auto text = to_text(obj);
        if (text) return TravelMode::from_text(std::move(*text));
    } else {
        raise_type_error("'" + type_name_of(obj) + "' object cannot be converted to 'PyString'");
    }
    Ref name_error = take_ordinary_exception();
    if (!name_error) return raised();

    // Both failures are listed in the order they were tried, mode first, each as the type name, a
    // colon and the exception's str(); passing an int, for example, gives the member error and
    // then the "cannot be converted to 'PyString'" error on the next line.
    return raise_type_error("failed to extract enum TravelModeArg ('Mode | Name')\n- variant Mode (TravelModeArg::Mode): " +
                            describe_exception(mode_error.get()) +
                            "\n- variant Name (TravelModeArg::Name): " + describe_exception(name_error.get()));
}

// The counts agree with kMetaDoc, whose five parameters all follow the `*`; args in meta_new is
// indexed in this order.
constinit Signature meta_sig{
    "Meta.__new__", {"title", "device", "notes", "identity", "travel_mode"}, 0, 5,
};

// Arguments are converted in signature order and the first failure returns at once, so the error
// names the earliest bad argument and later ones are not converted.
Fallible<Ref> meta_new(PyTypeObject* type, const Bound& args) {
    auto title = convert_arg("title", [&] { return optional_text(args[0]); });
    if (!title) return raised();
    auto device = convert_arg("device", [&] { return optional_text(args[1]); });
    if (!device) return raised();
    auto notes = convert_arg("notes", [&] { return optional_text(args[2]); });
    if (!notes) return raised();
    auto identity = convert_arg("identity", [&] { return optional_text(args[3]); });
    if (!identity) return raised();
    auto travel_mode = convert_arg("travel_mode", [&] { return to_optional(args[4], travel_mode_arg); });
    if (!travel_mode) return raised();
    // Validation lives in the core's create; its error text becomes the ValueError's message, for
    // example for a nul byte in a text.
    auto meta = korvalin::Meta::create(std::move(*title), std::move(*device), std::move(*notes),
                                       std::move(*identity), std::move(*travel_mode));
    if (!meta) return raise_value_error(meta.error().message());
    // The instance is made for the type passed in, so a subclass calling this constructor gets an
    // instance of the subclass.
    return new_instance_of_type(type, std::move(*meta));
}

Fallible<Ref> meta_title(const korvalin::Meta& m) { return optional_text_to_py(m.title); }
Fallible<Ref> meta_device(const korvalin::Meta& m) { return optional_text_to_py(m.device); }
Fallible<Ref> meta_notes(const korvalin::Meta& m) { return optional_text_to_py(m.notes); }
Fallible<Ref> meta_identity(const korvalin::Meta& m) { return optional_text_to_py(m.identity); }
// The three sdk_* fields have no parameter in meta_sig: only the core sets them.
Fallible<Ref> meta_sdk_version(const korvalin::Meta& m) { return optional_text_to_py(m.sdk_version); }
Fallible<Ref> meta_sdk_git_commit(const korvalin::Meta& m) { return optional_text_to_py(m.sdk_git_commit); }
Fallible<Ref> meta_sdk_commit_time(const korvalin::Meta& m) { return optional_utc_to_datetime(m.sdk_commit_time); }

// An Other kind is a mode outside the known set, so it reads back as the plain str it was stored
// as and never as an enum member; any other mode becomes the member of
// `korvalin_sdk.enums.TravelMode` for its code.
Fallible<Ref> meta_travel_mode(const korvalin::Meta& m) {
    if (!m.travel_mode) return none();
    if (m.travel_mode->kind() == TravelMode::Kind::Other) return text_to_py(m.travel_mode->name());
    // Looked up on the class at every read, so the member is the one the
    // class holds now.
    return member_to_py(EnumClass::TravelMode, m.travel_mode->member());
}

// Only the title is shown, so Meta(title=None) is the repr of every Meta without a title, whatever
// its other fields.
Fallible<Ref> meta_repr(const korvalin::Meta& m) { return text_to_py("Meta(title=" + optional_quoted(m.title) + ")"); }

// The eight fields in their declared order; a mode given as a member equals
// the same mode given as its text, since both are the known mode.
bool meta_equal(const korvalin::Meta& a, const korvalin::Meta& b) {
    // The sdk_* fields count too, so two Metas with the same five constructor fields differ when
    // their provenance differs.
    return a.title == b.title && a.device == b.device && a.notes == b.notes && a.identity == b.identity &&
           a.travel_mode == b.travel_mode && a.sdk_version == b.sdk_version && a.sdk_git_commit == b.sdk_git_commit &&
           a.sdk_commit_time == b.sdk_commit_time;
}

// No entry has a setter, so every attribute is read-only from Python.
PyGetSetDef g_meta_getset[] = {
    {"title", getter_entry<with_shared<korvalin::Meta, meta_title>>, nullptr, "File title, or `None`.", nullptr},
    {"device", getter_entry<with_shared<korvalin::Meta, meta_device>>, nullptr,
     "Sensor or device that produced the data, or `None`.", nullptr},
    {"notes", getter_entry<with_shared<korvalin::Meta, meta_notes>>, nullptr, "Free-text notes, or `None`.", nullptr},
    {"identity", getter_entry<with_shared<korvalin::Meta, meta_identity>>, nullptr,
     "Opaque producer identity string, or `None`.", nullptr},
    {"travel_mode", getter_entry<with_shared<korvalin::Meta, meta_travel_mode>>, nullptr,
     "Platform the recording was made on: a `TravelMode`, or the raw wire\n"
     "name as `str` when it is outside the known set (preserved, never\n"
     "dropped), or `None` when absent.",
     nullptr},
    {"sdk_version", getter_entry<with_shared<korvalin::Meta, meta_sdk_version>>, nullptr,
     "Version of the SDK build that wrote the file, or `None`.", nullptr},
    {"sdk_git_commit", getter_entry<with_shared<korvalin::Meta, meta_sdk_git_commit>>, nullptr,
     "Commit of the korvalin repository the writing SDK was built from, or\n`None`.", nullptr},
    {"sdk_commit_time", getter_entry<with_shared<korvalin::Meta, meta_sdk_commit_time>>, nullptr,
     "Committer timestamp of `sdk_git_commit` (timezone-aware UTC), or `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kMetaDoc[] =
    "Meta(*, title=None, device=None, notes=None, identity=None, travel_mode=None)\n--\n\n"
    "Optional file-level metadata for a `.kvd` file.\n\n"
    "Raises `ValueError` for a value with a nul byte.";

// ---- EventMarker ----------------------------------------------------------------

// A `variant_path` that is neither `str` nor `None`: the skip sentinel, or
// any other instance of its type, skips the marker. The sentinel's module
// is imported at every such call, not kept, so that it is always the one
// the import machinery gives now.
Fallible<bool> is_skip_sentinel(PyObject* obj) {
    Ref module_name = Ref::steal(PyUnicode_FromString("korvalin_sdk.event_kind"));
    if (!module_name) return raised();
    auto module = checked(PyImport_Import(module_name.get()));
    if (!module) return raised();
    auto kinds = checked(PyObject_GetAttrString(module->get(), "event_kind"));
    if (!kinds) return raised();
    auto skip = checked(PyObject_GetAttrString(kinds->get(), "skip"));
    if (!skip) return raised();
    // The test is against the type of event_kind.skip, not its identity; PyObject_IsInstance
    // returns -1 on error, which is passed on as raised.
    const int ok = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(Py_TYPE(skip->get())));
    if (ok < 0) return raised();
    return ok == 1;
}

constinit Signature event_marker_sig{"EventMarker.__new__", {"variant_path", "sys_time", "annotation"}, 2, 3};

Fallible<Ref> event_marker_new(PyTypeObject* type, const Bound& args) {
    PyObject* path_arg = args[0];
    // variant_path is only inspected after sys_time and annotation are converted, so a bad
    // sys_time or annotation is reported before a bad path.
    const bool path_is_none = path_arg == Py_None;
    auto sys_time = convert_arg("sys_time", [&] { return datetime_to_utc(args[1]); });
    if (!sys_time) return raised();
    auto annotation = convert_arg("annotation", [&] { return optional_text(args[2]); });
    if (!annotation) return raised();

    std::optional<std::string> path;  // absent: the marker is skipped
    if (!path_is_none) {
        // Only a non-str, non-None object pays for the module import in is_skip_sentinel.
        if (PyUnicode_Check(path_arg)) {
            auto text = convert_arg("variant_path", [&] { return to_text(path_arg); });
            if (!text) return raised();
            path = std::move(*text);
        } else {
            auto skip = is_skip_sentinel(path_arg);
            if (!skip) return raised();
            // An object that is neither str, None nor of the sentinel's type is a TypeError; a str
            // that breaks the path rules is a ValueError from create.
            if (!*skip) {
                return raise_type_error("variant_path must be a str, None, or event_kind.skip, not " +
                                        type_name_of(path_arg));
            }
        }
    }

    // None and the sentinel both end here; the sentinel itself is not stored, so a skipped marker
    // cannot tell which of the two it was given.
    if (!path) {
        // Nothing validates a skipped marker's annotation: it never reaches
        // a file.
        return new_instance_of_type(type, EventMarkerValue(SkippedEventMarker{*sys_time, std::move(*annotation)}));
    }
    // create checks the path rules and the 511-byte annotation limit listed in kEventMarkerDoc.
    auto marker = korvalin::EventMarker::create(std::move(*path), *sys_time, std::move(*annotation));
    if (!marker) return raise_value_error(marker.error().message());
    return new_instance_of_type(type, EventMarkerValue(std::move(*marker)));
}

Fallible<Ref> event_marker_variant_path(const EventMarkerValue& v) {
    // A skipped marker has no path and reads back as None, the same as one built with None.
    if (const auto* marker = std::get_if<korvalin::EventMarker>(&v)) return text_to_py(marker->variant_path);
    return none();
}

Fallible<Ref> event_marker_sys_time(const EventMarkerValue& v) {
    // std::visit serves both alternatives because each has a sys_time and an annotation member.
    return std::visit([](const auto& m) { return utc_to_datetime(m.sys_time); }, v);
}

Fallible<Ref> event_marker_annotation(const EventMarkerValue& v) {
    return std::visit([](const auto& m) { return optional_text_to_py(m.annotation); }, v);
}

Fallible<Ref> event_marker_repr(const EventMarkerValue& v) {
    std::optional<std::string> path;
    if (const auto* marker = std::get_if<korvalin::EventMarker>(&v)) path = marker->variant_path;
    // A skipped marker's repr is EventMarker(variant_path=None).
    return text_to_py("EventMarker(variant_path=" + optional_quoted(path) + ")");
}

PyGetSetDef g_event_marker_getset[] = {
    {"variant_path", getter_entry<with_shared<EventMarkerValue, event_marker_variant_path>>, nullptr, nullptr,
     nullptr},
    {"sys_time", getter_entry<with_shared<EventMarkerValue, event_marker_sys_time>>, nullptr, nullptr, nullptr},
    {"annotation", getter_entry<with_shared<EventMarkerValue, event_marker_annotation>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kEventMarkerDoc[] =
    "EventMarker(variant_path, sys_time, *, annotation=None)\n--\n\n"
    "An event marker to add to the nav track.\n\n"
    "``variant_path`` is a slash-separated hierarchy, e.g. ``\"power/boot\"`` or\n"
    "``\"connectivity/agps/request\"``, or ``None`` (or the ``event_kind.skip``\n"
    "sentinel value) to skip this marker. Anything else raises ``TypeError``.\n"
    "Allowed characters: ASCII alphanumeric, hyphen, underscore, and slash.\n"
    "No leading or trailing slash. No empty segments (``//``). Max 255 bytes.\n"
    "``annotation`` holds at most 511 bytes. An empty ``annotation`` reads back as none.\n"
    "The constructor raises ``ValueError`` if ``variant_path`` is a malformed string, or if\n"
    "``annotation`` is past 511 bytes for a marker that is not skipped.\n\n"
    "``sys_time`` must be a timezone-aware ``datetime.datetime``.";

// ---- EventMarkerStyle -----------------------------------------------------------

// The `icon` argument: absent for `None`, else a `MarkerIcon` member this
// build has. A text is not an icon.
Fallible<korvalin::StyleIcon> style_icon_arg(PyObject* obj) {
    // A null pointer and None both mean the application default, so omitting icon and passing None
    // give the same style.
    if (obj == nullptr || obj == Py_None) return korvalin::StyleIcon::none();
    auto code = member_from_py(obj, EnumClass::MarkerIcon);
    if (!code) return raised();
    // member_from_py accepted the object as a MarkerIcon member; a code the core has no icon for
    // means the Python class and the core disagree, which is thrown as a Panic rather than raised
    // as a Python error.
    const auto known = korvalin::marker_icon_from_code(*code);
    if (!known) throw Panic("a MarkerIcon member matched a code without an icon");
    return korvalin::StyleIcon::known(*known);
}

constinit Signature style_sig{"EventMarkerStyle.__new__", {"variant_path", "icon", "color"}, 1, 3};

Fallible<Ref> event_marker_style_new(PyTypeObject* type, const Bound& args) {
    auto path = convert_arg("variant_path", [&] { return to_text(args[0]); });
    if (!path) return raised();
    auto icon = convert_arg("icon", [&] { return style_icon_arg(args[1]); });
    if (!icon) return raised();
    auto color = convert_arg("color", [&] { return optional_text(args[2]); });
    if (!color) return raised();
    // create checks the path and the colour; per kEventMarkerStyleDoc an empty colour, like None,
    // means the hash colour, and any other text than #RRGGBB is a ValueError.
    auto style = korvalin::EventMarkerStyle::create(std::move(*path), std::move(*icon), std::move(*color));
    if (!style) return raise_value_error(style.error().message());
    return new_instance_of_type(type, std::move(*style));
}

Fallible<Ref> style_variant_path(const korvalin::EventMarkerStyle& s) { return text_to_py(s.variant_path); }

Fallible<Ref> style_icon(const korvalin::EventMarkerStyle& s) {
    // known_icon gives null both when no icon is set and when the stored name is one this build
    // lacks, so icon alone cannot tell these apart; icon_name can.
    if (const auto* icon = s.icon.known_icon()) return marker_icon_to_py(korvalin::marker_icon_code(*icon));
    return none();  // absent, or a name this build does not have
}

Fallible<Ref> style_icon_name(const korvalin::EventMarkerStyle& s) {
    // Only a style with no icon gives None here; an unknown stored name is returned as it is,
    // while icon reads None for it.
    if (s.icon.is_none()) return none();
    return text_to_py(s.icon.name());
}

Fallible<Ref> style_color(const korvalin::EventMarkerStyle& s) {
    if (s.color.is_none()) return none();
    // The stored text is returned verbatim, so a colour read from a file need not be #RRGGBB.
    return text_to_py(s.color.text);
}

Fallible<Ref> style_repr(const korvalin::EventMarkerStyle& s) {
    return text_to_py("EventMarkerStyle(variant_path=" + korvalin::quoted(s.variant_path) + ")");
}

PyGetSetDef g_style_getset[] = {
    {"variant_path", getter_entry<with_shared<korvalin::EventMarkerStyle, style_variant_path>>, nullptr, nullptr,
     nullptr},
    {"icon", getter_entry<with_shared<korvalin::EventMarkerStyle, style_icon>>, nullptr,
     "Icon shape, or ``None`` for the application default and for an icon name\n"
     "this build does not have. :attr:`icon_name` holds such a name.",
     nullptr},
    {"icon_name", getter_entry<with_shared<korvalin::EventMarkerStyle, style_icon_name>>, nullptr,
     "The stored name of :attr:`icon`, or ``None`` where the style leaves the\n"
     "icon to the application.\n\n"
     "An icon name this build does not have is returned verbatim, and\n"
     ":attr:`icon` is ``None`` for it.",
     nullptr},
    {"color", getter_entry<with_shared<korvalin::EventMarkerStyle, style_color>>, nullptr,
     "Fill color as ``#RRGGBB``, or ``None`` for the deterministic hash color.\n\n"
     "A file written by a newer build can hold a color in another notation.\n"
     "Such a color reads back verbatim.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kEventMarkerStyleDoc[] =
    "EventMarkerStyle(variant_path, *, icon=None, color=None)\n--\n\n"
    "Per-variant icon and color style stored in the file.\n\n"
    "``variant_path`` must exactly match a path used in an event marker, and follows the rules of\n"
    ":class:`EventMarker`.\n"
    "``icon`` is a :class:`MarkerIcon` value, or ``None`` for the application default (Pin).\n"
    "``color`` is ``#RRGGBB``, e.g. ``\"#FF9900\"``, or ``None`` or an empty string for the\n"
    "deterministic hash color. The constructor raises ``ValueError`` for a malformed variant path\n"
    "and for any other color.";

}  // namespace

Fallible<Ref> make_meta_type() {
    // Of the three types, only Meta gets a rich-compare slot, built from meta_equal.
    return build_type<korvalin::Meta>(
        "builtins.Meta", kMetaDoc, 0,
        {
            {Py_tp_new, slot_fn(&new_entry<meta_sig, meta_new>)},
            {Py_tp_repr, slot_fn(&unary_entry<with_shared<korvalin::Meta, meta_repr>>)},
            {Py_tp_richcompare, slot_fn(&richcompare_entry<value_richcompare<korvalin::Meta, meta_equal>>)},
            {Py_tp_getset, g_meta_getset},
        });
}

Fallible<Ref> make_event_marker_type() {
    // The stored value is EventMarkerValue, so one Python type holds either a validated marker or
    // a skipped one.
    return build_type<EventMarkerValue>(
        "builtins.EventMarker", kEventMarkerDoc, 0,
        {
            {Py_tp_new, slot_fn(&new_entry<event_marker_sig, event_marker_new>)},
            {Py_tp_repr, slot_fn(&unary_entry<with_shared<EventMarkerValue, event_marker_repr>>)},
            {Py_tp_getset, g_event_marker_getset},
        });
}

Fallible<Ref> make_event_marker_style_type() {
    return build_type<korvalin::EventMarkerStyle>(
        "builtins.EventMarkerStyle", kEventMarkerStyleDoc, 0,
        {
            {Py_tp_new, slot_fn(&new_entry<style_sig, event_marker_style_new>)},
            {Py_tp_repr, slot_fn(&unary_entry<with_shared<korvalin::EventMarkerStyle, style_repr>>)},
            {Py_tp_getset, g_style_getset},
        });
}

}  // namespace kpy
