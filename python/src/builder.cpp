// The class `NavFileBuilder`: collects a recording and turns it into a
// `NavFile`.
//
// A builder is configuring (file-level options only), building (the core's
// builder record, which every added item is copied into) or consumed (after
// `finish()`). Each method converts its argument first, then takes the
// builder's exclusive borrow, then checks the state, then applies its rule;
// so a wrong argument is reported in every state, and a failing rule leaves
// the builder as it was.
//
// `finish()` takes its borrow as the call is entered and holds it while the
// finish pipeline runs. The pipeline's log records reach Python's logging,
// whose handlers may call this very builder again: `finish()` then finds the
// borrow taken and raises RuntimeError "Already borrowed", and the other
// methods, which take the borrow inside their body, raise PanicException.
// The state was already moved out before the pipeline started, so such a
// call can neither see nor change a half-built record.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/records.hpp"
#include "payloads.hpp"

namespace kpy {

namespace {

using korvalin::Duration;
using korvalin::MetaError;
using korvalin::MetaField;

// The options of a builder that has no item yet.
struct BuilderConfig {
    std::optional<korvalin::Meta> meta;
    Duration satellite_window = korvalin::kDefaultSatelliteWindow;
    bool lenient_errors = false;
};

struct Consumed {};

using BuilderState = std::variant<BuilderConfig, korvalin::NavFileBuilder, Consumed>;

constexpr const char kConsumed[] = "builder already consumed by finish()";

korvalin::NavFileBuilder record_from(BuilderConfig config) {
    korvalin::NavFileBuilder record;
    record.meta = std::move(config.meta);
    record.satellite_window = config.satellite_window;
    record.lenient_errors = config.lenient_errors;
    return record;
}

// The builder's exclusive borrow, taken inside a method body after the
// argument is converted. Only a call re-entering the same builder from
// Python code that the builder's own operation runs can find it taken: an
// internal fault, reported as PanicException.
Fallible<ExclusiveBorrow> borrow_in_body(PyObject* self, const char* method) {
    if (borrow_flag(self) != 0) {
        raise_panic(std::string("NavFileBuilder.") + method + "() was called while the builder is in use");
        return raised();
    }
    return ExclusiveBorrow::take(self);
}

// An instance of one of the module's classes, for a parameter that takes
// only that class.
Fallible<PyObject*> expect_instance(PyObject* obj, ClassId id) {
    auto is = is_instance(obj, id);
    if (!is) return raised();
    if (!*is) {
        return raise_type_error("'" + type_name_of(obj) + "' object cannot be converted to '" + class_name(id) +
                                "'");
    }
    return obj;
}

// ---- configuring methods --------------------------------------------------

// Steps 2 to 5 of every configuring method: the borrow, the state check,
// then `rule` on a copy of the stored configuration, which replaces the
// stored one only when the rule succeeds.
template <class Rule>
Fallible<Ref> configure(PyObject* self, const char* method, Rule&& rule) {
    auto borrow = borrow_in_body(self, method);
    if (!borrow) return raised();
    BuilderState& state = payload<BuilderState>(self);
    if (std::holds_alternative<korvalin::NavFileBuilder>(state)) {
        return raise(PyExc_RuntimeError, std::string(method) + "() must be called before adding data");
    }
    if (std::holds_alternative<Consumed>(state)) return raise(PyExc_RuntimeError, kConsumed);
    BuilderConfig config = std::get<BuilderConfig>(state);
    if (!rule(config)) return raised();
    std::get<BuilderConfig>(state) = std::move(config);
    return Ref::borrow(self);
}

Fallible<Ref> with_meta(PyObject* self, const Bound& args) {
    auto meta_obj = convert_arg("meta", [&] { return expect_instance(args[0], ClassId::Meta); });
    if (!meta_obj) return raised();
    auto meta_borrow = convert_arg("meta", [&] { return SharedBorrow::take(*meta_obj); });
    if (!meta_borrow) return raised();
    const korvalin::Meta& meta = payload<korvalin::Meta>(*meta_obj);
    return configure(self, "with_meta", [&](BuilderConfig& config) -> Fallible<void> {
        config.meta = meta;
        return {};
    });
}

// `with_title`, `with_device` and `with_notes`: one metadata field, set
// over whatever metadata is stored. A NUL byte is refused; nothing else is
// checked.
template <MetaField Field>
Fallible<Ref> with_meta_text(PyObject* self, const char* method, const char* param, const Bound& args) {
    auto text = convert_arg(param, [&] { return to_text_view(args[0]); });
    if (!text) return raised();
    return configure(self, method, [&](BuilderConfig& config) -> Fallible<void> {
        if (const std::size_t nul = text->find('\0'); nul != std::string_view::npos) {
            return raise_value_error(MetaError{Field, nul}.message());
        }
        korvalin::Meta meta = config.meta.value_or(korvalin::Meta{});
        std::optional<std::string>& field = Field == MetaField::Title    ? meta.title
                                            : Field == MetaField::Device ? meta.device
                                                                         : meta.notes;
        field = std::string(*text);
        config.meta = std::move(meta);
        return {};
    });
}

Fallible<Ref> with_title(PyObject* self, const Bound& args) {
    return with_meta_text<MetaField::Title>(self, "with_title", "title", args);
}
Fallible<Ref> with_device(PyObject* self, const Bound& args) {
    return with_meta_text<MetaField::Device>(self, "with_device", "device", args);
}
Fallible<Ref> with_notes(PyObject* self, const Bound& args) {
    return with_meta_text<MetaField::Notes>(self, "with_notes", "notes", args);
}

Fallible<Ref> with_lenient_errors(PyObject* self) {
    return configure(self, "with_lenient_errors", [](BuilderConfig& config) -> Fallible<void> {
        config.lenient_errors = true;
        return {};
    });
}

// A timedelta as a satellite window: zero or longer. The sign check is part
// of the conversion, so a negative window is refused in every state.
Fallible<Duration> to_satellite_window(PyObject* obj) noexcept {
    auto span = timedelta_to_span(obj);
    if (!span) return raised();
    if (span->seconds < 0) return raise_value_error("the satellite window must be zero or longer");
    return Duration{static_cast<std::uint64_t>(span->seconds), static_cast<std::uint32_t>(span->microseconds) * 1000u};
}

Fallible<Ref> with_satellite_window(PyObject* self, const Bound& args) {
    auto window = convert_arg("window", [&] { return to_satellite_window(args[0]); });
    if (!window) return raised();
    return configure(self, "with_satellite_window", [&](BuilderConfig& config) -> Fallible<void> {
        config.satellite_window = *window;
        return {};
    });
}

// ---- adding ---------------------------------------------------------------

// The record that items go into; a configuring builder becomes building.
Fallible<korvalin::NavFileBuilder*> ensure_building(BuilderState& state) {
    if (auto* record = std::get_if<korvalin::NavFileBuilder>(&state)) return record;
    if (std::holds_alternative<Consumed>(state)) return raise(PyExc_RuntimeError, kConsumed);
    state = record_from(std::move(std::get<BuilderConfig>(state)));
    return &std::get<korvalin::NavFileBuilder>(state);
}

// The classes `add()` takes, tried in this order.
constexpr ClassId kItemClasses[] = {ClassId::NavFix, ClassId::SatelliteReport, ClassId::Annotation,
                                    ClassId::EventMarker, ClassId::Channel};

Fallible<ClassId> item_class(PyObject* obj) {
    for (ClassId id : kItemClasses) {
        auto is = is_instance(obj, id);
        if (!is) return raised();
        if (*is) return id;
    }
    const std::string got = "'" + type_name_of(obj) + "' object cannot be converted to '";
    std::string message = "add() takes a NavFix, SatelliteReport, Annotation, EventMarker or Channel:";
    for (ClassId id : kItemClasses) message += "\n- " + got + class_name(id) + "'";
    return raise_type_error(message);
}

void copy_item(korvalin::NavFileBuilder& record, ClassId id, PyObject* item) {
    switch (id) {
        case ClassId::NavFix: record.fixes.push_back(payload<korvalin::NavFix>(item)); return;
        case ClassId::SatelliteReport:
            record.satellite_reports.push_back(payload<korvalin::SatelliteReport>(item));
            return;
        case ClassId::Annotation: record.annotations.push_back(payload<korvalin::Annotation>(item)); return;
        case ClassId::EventMarker:
            // A skipped marker never reaches the record.
            if (const auto* marker = std::get_if<korvalin::EventMarker>(&payload<EventMarkerValue>(item))) {
                record.event_markers.push_back(*marker);
            }
            return;
        case ClassId::Channel: record.channels.push_back(payload<korvalin::Channel>(item)); return;
        default: break;
    }
    throw Panic("add() was given an item of a class it does not take");
}

Fallible<Ref> add(PyObject* self, const Bound& args) {
    auto id = convert_arg("item", [&] { return item_class(args[0]); });
    if (!id) return raised();
    auto borrow = borrow_in_body(self, "add");
    if (!borrow) return raised();
    auto record = ensure_building(payload<BuilderState>(self));
    if (!record) return raised();
    // An item is never borrowed exclusively, and the builder (borrowed
    // above) is not an item: a conflict here is a fault.
    auto item_borrow = SharedBorrow::try_take(args[0]);
    if (!item_borrow) throw Panic("add() found its item in use");
    copy_item(**record, *id, args[0]);
    return Ref::borrow(self);
}

Fallible<Ref> add_event_marker_style(PyObject* self, const Bound& args) {
    auto style_obj = convert_arg("style", [&] { return expect_instance(args[0], ClassId::EventMarkerStyle); });
    if (!style_obj) return raised();
    auto style_borrow = SharedBorrow::try_take(*style_obj);
    if (!style_borrow) throw Panic("add_event_marker_style() found its style in use");
    auto borrow = borrow_in_body(self, "add_event_marker_style");
    if (!borrow) return raised();
    auto record = ensure_building(payload<BuilderState>(self));
    if (!record) return raised();
    (*record)->add_event_marker_style(payload<korvalin::EventMarkerStyle>(*style_obj));
    return Ref::borrow(self);
}

// ---- finish ---------------------------------------------------------------

Fallible<Ref> finish(PyObject* self) {
    auto borrow = ExclusiveBorrow::take(self);
    if (!borrow) return raised();
    BuilderState& state = payload<BuilderState>(self);
    if (std::holds_alternative<Consumed>(state)) return raise(PyExc_RuntimeError, kConsumed);
    // Consumed from here on, whatever the pipeline's outcome.
    BuilderState taken = std::exchange(state, Consumed{});
    korvalin::NavFileBuilder record = std::holds_alternative<BuilderConfig>(taken)
                                          ? record_from(std::move(std::get<BuilderConfig>(taken)))
                                          : std::move(std::get<korvalin::NavFileBuilder>(taken));
    taken = Consumed{};
    auto file = std::move(record).finish();
    if (!file) return raise_value_error(file.error().message());
    auto shared = std::make_shared<const korvalin::NavFile>(std::move(*file));
    return nav_file_to_py(std::move(shared));
}

// ---- the class ------------------------------------------------------------

constinit Signature new_sig{"NavFileBuilder.__new__", {}, 0, 0};
constinit Signature with_meta_sig{"NavFileBuilder.with_meta", {"meta"}, 1, 1};
constinit Signature with_title_sig{"NavFileBuilder.with_title", {"title"}, 1, 1};
constinit Signature with_device_sig{"NavFileBuilder.with_device", {"device"}, 1, 1};
constinit Signature with_notes_sig{"NavFileBuilder.with_notes", {"notes"}, 1, 1};
constinit Signature with_satellite_window_sig{"NavFileBuilder.with_satellite_window", {"window"}, 1, 1};
constinit Signature add_sig{"NavFileBuilder.add", {"item"}, 1, 1};
constinit Signature add_event_marker_style_sig{"NavFileBuilder.add_event_marker_style", {"style"}, 1, 1};

Fallible<Ref> builder_new(PyTypeObject* type, const Bound& /*args*/) {
    return new_instance_of_type(type, BuilderState{BuilderConfig{}});
}

PyMethodDef g_builder_methods[] = {
    {"with_meta", method_fn(&fastcall_entry<with_meta_sig, with_meta>), METH_FASTCALL | METH_KEYWORDS,
     "with_meta($self, meta)\n--\n\nAttach file-level metadata.\n\nMust be called before any `add()` call. Returns "
     "`self` for chaining."},
    {"with_title", method_fn(&fastcall_entry<with_title_sig, with_title>), METH_FASTCALL | METH_KEYWORDS,
     "with_title($self, title)\n--\n\nSet the file title. Must be called before any `add()` call.\n\nRaises "
     "`ValueError` for a title with a nul byte."},
    {"with_device", method_fn(&fastcall_entry<with_device_sig, with_device>), METH_FASTCALL | METH_KEYWORDS,
     "with_device($self, device)\n--\n\nSet the device or sensor name. Must be called before any `add()` "
     "call.\n\nRaises `ValueError` for a device name with a nul byte."},
    {"with_notes", method_fn(&fastcall_entry<with_notes_sig, with_notes>), METH_FASTCALL | METH_KEYWORDS,
     "with_notes($self, notes)\n--\n\nSet free-text notes. Must be called before any `add()` call.\n\nRaises "
     "`ValueError` for notes with a nul byte."},
    {"with_lenient_errors", method_fn(&noargs_entry<with_lenient_errors>), METH_NOARGS,
     "with_lenient_errors($self)\n--\n\nClamp an annotation outside the nav fix time range to the nearest "
     "fix.\n\nThe strict build raises `ValueError` for such an annotation.\n\nMust be called before any `add()` "
     "call. Returns `self` for chaining."},
    {"with_satellite_window", method_fn(&fastcall_entry<with_satellite_window_sig, with_satellite_window>),
     METH_FASTCALL | METH_KEYWORDS,
     "with_satellite_window($self, window)\n--\n\nSet how far a satellite report may be from a nav fix to be "
     "associated\nwith it. The default is 500 ms.\n\nMust be called before any `add()` call. Returns `self` for "
     "chaining.\n\nRaises `ValueError` for a negative window."},
    {"add", method_fn(&fastcall_entry<add_sig, add>), METH_FASTCALL | METH_KEYWORDS,
     "add($self, item)\n--\n\nAdd a nav fix, satellite report, annotation, event marker, or channel to\nthe "
     "file.\n\nReturns `self` to allow chaining:\n\n```python\nbuilder.add(NavFix(...)).add(SatelliteReport(...))"
     ".add(Annotation(...))\n```"},
    {"add_event_marker_style", method_fn(&fastcall_entry<add_event_marker_style_sig, add_event_marker_style>),
     METH_FASTCALL | METH_KEYWORDS,
     "add_event_marker_style($self, style)\n--\n\nAdd a per-variant style override to the file.\n\nReturns "
     "``self`` to allow chaining. The builder keeps one style per variant path, the style\nof the last call for "
     "that path. The file lists the styles in variant path order. A style\nfrom ``NavFile.event_marker_styles`` "
     "is written back verbatim, a color outside the\n``#RRGGBB`` form included."},
    {"finish", method_fn(&noargs_entry<finish>), METH_NOARGS,
     "finish($self)\n--\n\nProcess all data and return a `NavFile`.\n\nConsumes the builder - calling `finish()` "
     "again raises `RuntimeError`."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kBuilderDoc[] =
    "NavFileBuilder()\n--\n\nAssembles nav fixes, satellite reports, and annotations into a `NavFile`.\n\n"
    "```python\nnav_file = (\n    NavFileBuilder()\n    .with_meta(Meta(title=\"My Track\"))\n"
    "    .add(NavFix(lat=51.5, lon=-0.1, gps_time=...))\n    .finish()\n)\n"
    "nav_file.write_to_file(\"track.kvd\")\n```\n\nCalling `finish()` consumes the builder. Further calls raise "
    "`RuntimeError`.";

}  // namespace

Fallible<Ref> make_nav_file_builder_type() {
    return build_type<BuilderState>("builtins.NavFileBuilder", kBuilderDoc, 0,
                                    {
                                        {Py_tp_new, slot_fn(&new_entry<new_sig, builder_new>)},
                                        {Py_tp_methods, g_builder_methods},
                                    });
}

}  // namespace kpy
