// The read-only sequences over the tables of one shared file, and their
// iterators: `NavPointSequence`, `MarkerSequence`, `EventMarkerPointSequence`,
// `EventMarkerStyleSequence` and `ChannelSequence`, each with its iterator
// class. Every sequence and iterator holds its own reference to the
// immutable file, so it keeps working after the `NavFile` object is gone.
// Nothing is cached: each element read copies its row into a new object.
#include <cstdint>
#include <string>
#include <vector>

#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/navfile.hpp"
#include "payloads.hpp"

namespace kpy {

namespace {

// An iterator: the file and the position of the next row.
struct IteratorState {
    // The iterator's own handle on the file; a copy of the sequence's handle, so the rows outlive
    // the sequence object.
    SharedNavFile file;
    // Index of the next row to hand out. It only ever grows, by one per successful step. Once it
    // reaches the row count, every later call raises StopIteration again.
    std::uint64_t position = 0;
};

// What differs between the five families: the table, the element creator,
// the classes and the name shown by repr.
struct NavPointRows {
    using Row = korvalin::NavPoint;
    // These class ids tie the family to its type objects: `new_sequence` makes instances of
    // `sequence`, and `sequence_iter` makes instances of `iterator`.
    static constexpr ClassId sequence = ClassId::NavPointSequence;
    static constexpr ClassId iterator = ClassId::NavPointIterator;
    // Read only by `sequence_repr`. Three nav points show as "NavPointSequence(len=3)".
    static constexpr const char* name = "NavPointSequence";
    // Returns a reference into the file's own vector, not a copy. Callers keep the file alive for
    // as long as they use it.
    static const std::vector<Row>& rows(const korvalin::NavFile& f) noexcept { return f.points; }
    // Takes the row by value. Callers copy the row out of the shared table first, so the converter
    // may move from it without touching the file.
    static Fallible<Ref> to_py(Row row) { return nav_point_to_py(std::move(row)); }
};

// Same shape as `NavPointRows`. Only the nav point family gets the extra column methods.
struct MarkerRows {
    using Row = korvalin::Marker;
    static constexpr ClassId sequence = ClassId::MarkerSequence;
    static constexpr ClassId iterator = ClassId::MarkerIterator;
    static constexpr const char* name = "MarkerSequence";
    static const std::vector<Row>& rows(const korvalin::NavFile& f) noexcept { return f.markers; }
    static Fallible<Ref> to_py(Row row) { return marker_to_py(std::move(row)); }
};

// Event marker rows with their interpolated positions, converted by `event_marker_point_to_py`.
struct EventMarkerPointRows {
    using Row = korvalin::EventMarkerPoint;
    static constexpr ClassId sequence = ClassId::EventMarkerPointSequence;
    static constexpr ClassId iterator = ClassId::EventMarkerPointIterator;
    static constexpr const char* name = "EventMarkerPointSequence";
    static const std::vector<Row>& rows(const korvalin::NavFile& f) noexcept { return f.event_markers; }
    static Fallible<Ref> to_py(Row row) { return event_marker_point_to_py(std::move(row)); }
};

// Channel rows, converted by `channel_to_py`.
struct ChannelRows {
    using Row = korvalin::Channel;
    static constexpr ClassId sequence = ClassId::ChannelSequence;
    static constexpr ClassId iterator = ClassId::ChannelIterator;
    static constexpr const char* name = "ChannelSequence";
    static const std::vector<Row>& rows(const korvalin::NavFile& f) noexcept { return f.channels; }
    static Fallible<Ref> to_py(Row row) { return channel_to_py(std::move(row)); }
};

// Event marker style rows.
struct EventMarkerStyleRows {
    using Row = korvalin::EventMarkerStyle;
    static constexpr ClassId sequence = ClassId::EventMarkerStyleSequence;
    static constexpr ClassId iterator = ClassId::EventMarkerStyleIterator;
    static constexpr const char* name = "EventMarkerStyleSequence";
    static const std::vector<Row>& rows(const korvalin::NavFile& f) noexcept { return f.event_marker_styles; }
    // Unlike the other four families, the style row is stored directly as the payload of a new
    // `EventMarkerStyle` instance, with no converter function between.
    static Fallible<Ref> to_py(Row row) { return new_instance(ClassId::EventMarkerStyle, std::move(row)); }
};

// ---- sequences ------------------------------------------------------------

template <class F>
Fallible<Py_ssize_t> sequence_len(const SharedNavFile& file) {
    // The row count of the family's table. This never takes the failure branch of `Fallible`.
    return static_cast<Py_ssize_t>(F::rows(*file).size());
}

template <class F>
Fallible<Ref> sequence_repr(const SharedNavFile& file) {
    // Builds text such as "MarkerSequence(len=0)" for an empty table. The only failure is the text
    // conversion.
    return text_to_py(std::string(F::name) + "(len=" + std::to_string(F::rows(*file).size()) + ")");
}

// A new list of new element objects for the rows the slice selects.
template <class F>
Fallible<Ref> sequence_slice(const std::vector<typename F::Row>& rows, PyObject* slice) {
    // `PySlice_Unpack` fills these from the slice, replacing None with extremes. `AdjustIndices`
    // then clips them to the row count and returns how many rows are selected.
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    if (PySlice_Unpack(slice, &start, &stop, &step) < 0) return raised();
    // Example: with 5 rows and the slice [::-2], start becomes 4 and step -2, count is 3, and the
    // loop reads rows 4, 2 and 0. An empty selection gives count 0 and an empty list.
    const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(rows.size()), &start, &stop, step);
    // The list is created at its final length with empty slots, and each slot is filled exactly
    // once below.
    auto list = checked(PyList_New(count));
    if (!list) return raised();
    Py_ssize_t index = start;
    for (Py_ssize_t i = 0; i < count; ++i, index += step) {
        // Because `AdjustIndices` clamped start and count, index stays within [0, size) for every
        // i below count. The row is copied before conversion.
        auto element = F::to_py(typename F::Row(rows[static_cast<std::size_t>(index)]));
        if (!element) return raised();  // the half-filled list goes with its items
        // `PyList_SetItem` steals the element reference even when it fails, so the `release()`
        // never leaks it.
        if (PyList_SetItem(list->get(), i, element->release()) < 0) return raised();
    }
    return list;
}

template <class F>
Fallible<Ref> sequence_getitem(PyObject* self, PyObject* key) {
    // A shared borrow on `self` for the whole call, slicing included. If it cannot be taken, an
    // exception is already set.
    auto borrow = SharedBorrow::take(self);
    if (!borrow) return raised();
    const SharedNavFile& file = payload<SharedNavFile>(self);
    const auto& rows = F::rows(*file);
    // Slices are checked first, because `PyLong_AsLongLong` would reject a slice object.
    if (PySlice_Check(key)) return sequence_slice<F>(rows, key);
    // Every other key goes through `PyLong_AsLongLong`. A result of -1 counts as an error only
    // when an exception is also set, since -1 is a valid index.
    const long long given = PyLong_AsLongLong(key);
    if (given == -1 && PyErr_Occurred()) return raised();
    const auto n = static_cast<long long>(rows.size());
    // Negative indices count from the end. With 5 rows, -1 gives 4, and -6 gives -1, which the
    // next check rejects with IndexError.
    const long long index = given < 0 ? given + n : given;
    if (index < 0 || index >= n) return raise(PyExc_IndexError, "index out of range");
    return F::to_py(typename F::Row(rows[static_cast<std::size_t>(index)]));
}

template <class F>
Fallible<Ref> sequence_iter(const SharedNavFile& file) {
    // Each `iter()` call makes a fresh iterator at row 0, with its own copy of the file handle.
    // Iterators made from one sequence never share a position.
    return new_instance(F::iterator, IteratorState{file, 0});
}

// ---- iterators --------------------------------------------------------------

Fallible<Ref> iterator_self(PyObject* self) {
    // `iter()` on an iterator returns the iterator itself as a new reference, after checking that
    // a shared borrow can be taken.
    auto borrow = SharedBorrow::take(self);
    if (!borrow) return raised();
    return Ref::borrow(self);
}

// The position moves on before the element is made, so a failed creation
// is raised and the next call goes on with the following row.
template <class F>
Fallible<Ref> iterator_next(PyObject* self) {
    // An exclusive borrow, because this call changes `position`.
    auto borrow = ExclusiveBorrow::take(self);
    if (!borrow) return raised();
    IteratorState& state = payload<IteratorState>(self);
    const auto& rows = F::rows(*state.file);
    // At or past the end, StopIteration is set. `position` never decreases, so every later call
    // ends the same way.
    if (state.position >= rows.size()) {
        PyErr_SetNone(PyExc_StopIteration);
        return raised();
    }
    typename F::Row row(rows[static_cast<std::size_t>(state.position)]);
    ++state.position;
    return F::to_py(std::move(row));
}

// ---- column methods of NavPointSequence -----------------------------------

// A new list with one entry per nav point, made by `entry`.
template <class Entry>
Fallible<Ref> column(const SharedNavFile& file, Entry&& entry) {
    // Always reads the nav point table of the file. These methods are registered only on
    // `NavPointSequence`.
    const auto& points = file->points;
    auto list = checked(PyList_New(static_cast<Py_ssize_t>(points.size())));
    if (!list) return raised();
    PyObject* out = list->get();
    for (std::size_t i = 0; i < points.size(); ++i) {
        // `entry` returns a new reference, or null with an exception set. On null, the partly
        // filled list is released by its `Ref` when the function returns.
        PyObject* value = entry(points[i]);
        if (value == nullptr) return raised();
        // The return value is ignored because a new list with an index below its length leaves no
        // way to fail.
        PyList_SetItem(out, static_cast<Py_ssize_t>(i), value);  // cannot fail: a new list, an index in range
    }
    return list;
}

// Returns a new reference either way: None gains a reference, and a present value becomes a new
// float. Null means float creation failed.
PyObject* optional_float(const std::optional<double>& value) noexcept {
    if (!value) return Py_NewRef(Py_None);
    return PyFloat_FromDouble(*value);
}

Fallible<Ref> latitudes(const SharedNavFile& file) {
    return column(file, [](const korvalin::NavPoint& p) { return PyFloat_FromDouble(p.fix.lat); });
}
Fallible<Ref> longitudes(const SharedNavFile& file) {
    return column(file, [](const korvalin::NavPoint& p) { return PyFloat_FromDouble(p.fix.lon); });
}
Fallible<Ref> headings(const SharedNavFile& file) {
    // An absent heading becomes None, so this list has the same length as the point table.
    return column(file, [](const korvalin::NavPoint& p) { return optional_float(p.fix.heading()); });
}
Fallible<Ref> speeds(const SharedNavFile& file) {
    return column(file, [](const korvalin::NavPoint& p) { return optional_float(p.fix.speed_mps()); });
}
Fallible<Ref> eph_values(const SharedNavFile& file) {
    return column(file, [](const korvalin::NavPoint& p) { return optional_float(p.fix.eph_m()); });
}

// The template parameter picks which clock accessor of `Timestamps` to call, so `gps_times` and
// `sys_times` share one body.
template <std::optional<korvalin::UtcDateTime> (korvalin::Timestamps::*Time)() const noexcept>
Fallible<Ref> times(const SharedNavFile& file) {
    return column(file, [&](const korvalin::NavPoint& p) -> PyObject* {
        const std::optional<korvalin::UtcDateTime> t = (p.fix.timestamps.*Time)();
        if (!t) return Py_NewRef(Py_None);
        auto made = utc_to_datetime(*t);
        // A failed `datetime` creation leaves its exception set and returns null, which stops
        // `column` and makes it return `raised()`.
        return made ? made->release() : nullptr;
    });
}

// Each entry wraps a column function with `with_shared` and `noargs_entry`. The table ends with
// the all-null entry the C API needs to find its end.
PyMethodDef g_nav_point_sequence_methods[] = {
    {"latitudes", method_fn(&noargs_entry<with_shared<SharedNavFile, latitudes>>), METH_NOARGS,
     "latitudes($self)\n--\n\nEvery point's latitude in degrees."},
    {"longitudes", method_fn(&noargs_entry<with_shared<SharedNavFile, longitudes>>), METH_NOARGS,
     "longitudes($self)\n--\n\nEvery point's longitude in degrees."},
    {"gps_times", method_fn(&noargs_entry<with_shared<SharedNavFile, times<&korvalin::Timestamps::gps_time>>>),
     METH_NOARGS,
     "gps_times($self)\n--\n\nEvery point's GPS-receiver timestamp, ``None`` where the receiver\nhad no lock."},
    {"sys_times", method_fn(&noargs_entry<with_shared<SharedNavFile, times<&korvalin::Timestamps::sys_time>>>),
     METH_NOARGS,
     "sys_times($self)\n--\n\nEvery point's system-clock timestamp, ``None`` where the recorder\nsupplied none."},
    {"headings", method_fn(&noargs_entry<with_shared<SharedNavFile, headings>>), METH_NOARGS,
     "headings($self)\n--\n\nEvery point's heading in degrees, or ``None`` for a fix without one."},
    {"speeds_mps", method_fn(&noargs_entry<with_shared<SharedNavFile, speeds>>), METH_NOARGS,
     "speeds_mps($self)\n--\n\nEvery point's speed in m/s, or ``None`` for a fix without one."},
    {"eph_m_values", method_fn(&noargs_entry<with_shared<SharedNavFile, eph_values>>), METH_NOARGS,
     "eph_m_values($self)\n--\n\nEvery point's horizontal accuracy radius in metres, or ``None`` for a\nfix "
     "without one."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- types ------------------------------------------------------------------

template <class F>
Fallible<Ref> make_sequence_type(const char* spec_name, const char* doc, PyMethodDef* methods = nullptr) {
    // The slots every sequence type gets: length, subscript (integers and slices), iteration and
    // repr.
    std::vector<PyType_Slot> slots{
        {Py_sq_length, slot_fn(&length_entry<with_shared<SharedNavFile, sequence_len<F>>>)},
        {Py_mp_subscript, slot_fn(&subscript_entry<sequence_getitem<F>>)},
        {Py_tp_iter, slot_fn(&unary_entry<with_shared<SharedNavFile, sequence_iter<F>>>)},
        {Py_tp_repr, slot_fn(&unary_entry<with_shared<SharedNavFile, sequence_repr<F>>>)},
    };
    // Only the nav point sequence passes a method table. The other families get no `Py_tp_methods`
    // slot.
    if (methods != nullptr) slots.push_back({Py_tp_methods, methods});
    // `DISALLOW_INSTANTIATION` stops Python code from calling the type. Instances are made from
    // C++ through `new_sequence`.
    return build_type<SharedNavFile>(spec_name, doc, Py_TPFLAGS_DISALLOW_INSTANTIATION, std::move(slots));
}

template <class F>
Fallible<Ref> make_iterator_type(const char* spec_name) {
    // Iterators get an empty doc string and just the two iterator slots: `__iter__` returning
    // itself and `__next__`.
    return build_type<IteratorState>(spec_name, "", Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                     {
                                         {Py_tp_iter, slot_fn(&unary_entry<iterator_self>)},
                                         {Py_tp_iternext, slot_fn(&unary_entry<iterator_next<F>>)},
                                     });
}

template <class F>
Fallible<Ref> new_sequence(SharedNavFile file) {
    // Moves the file handle into the payload of a new instance of the family's sequence class.
    return new_instance(F::sequence, std::move(file));
}

}  // namespace

// Each pair of builders below gives one family its sequence type and its iterator type, both named
// under `builtins`.
Fallible<Ref> make_nav_point_sequence_type() {
    return make_sequence_type<NavPointRows>(
        "builtins.NavPointSequence",
        "The nav points of a :class:`NavFile`, in chronological order.\n\nSupports ``len()``, indexing, slicing and "
        "iteration, and builds one :class:`NavPoint` per element read. The sequence keeps working after the "
        ":class:`NavFile` object is gone.",
        g_nav_point_sequence_methods);
}
Fallible<Ref> make_nav_point_iterator_type() { return make_iterator_type<NavPointRows>("builtins.NavPointIterator"); }

Fallible<Ref> make_marker_sequence_type() {
    return make_sequence_type<MarkerRows>(
        "builtins.MarkerSequence",
        "The map markers of a :class:`NavFile` with their interpolated positions.\n\nSupports ``len()``, indexing, "
        "slicing and iteration, and builds one :class:`Marker` per element read. The sequence keeps working after "
        "the :class:`NavFile` object is gone.");
}
Fallible<Ref> make_marker_iterator_type() { return make_iterator_type<MarkerRows>("builtins.MarkerIterator"); }

Fallible<Ref> make_event_marker_point_sequence_type() {
    return make_sequence_type<EventMarkerPointRows>(
        "builtins.EventMarkerPointSequence",
        "The event markers of a :class:`NavFile` with their interpolated positions.\n\nSupports ``len()``, "
        "indexing, slicing and iteration, and builds one :class:`EventMarkerPoint` per element read. The sequence "
        "keeps working after the :class:`NavFile` object is gone.");
}
Fallible<Ref> make_event_marker_point_iterator_type() {
    return make_iterator_type<EventMarkerPointRows>("builtins.EventMarkerPointIterator");
}

Fallible<Ref> make_channel_sequence_type() {
    return make_sequence_type<ChannelRows>(
        "builtins.ChannelSequence",
        "The sensor channels of a :class:`NavFile`, sorted by name.\n\nSupports ``len()``, indexing, slicing and "
        "iteration, and builds one :class:`Channel` per element read. The sequence keeps working after the "
        ":class:`NavFile` object is gone.");
}
Fallible<Ref> make_channel_iterator_type() { return make_iterator_type<ChannelRows>("builtins.ChannelIterator"); }

Fallible<Ref> make_event_marker_style_sequence_type() {
    return make_sequence_type<EventMarkerStyleRows>(
        "builtins.EventMarkerStyleSequence",
        "The per-variant event marker styles of a :class:`NavFile`.\n\nSupports ``len()``, indexing, slicing and "
        "iteration, and builds one :class:`EventMarkerStyle` per element read. The sequence keeps working after the "
        ":class:`NavFile` object is gone.");
}
Fallible<Ref> make_event_marker_style_iterator_type() {
    return make_iterator_type<EventMarkerStyleRows>("builtins.EventMarkerStyleIterator");
}

// These take the file handle by value and move it into the new sequence, so the caller's copy is
// the only one spent.
Fallible<Ref> nav_point_sequence(SharedNavFile file) { return new_sequence<NavPointRows>(std::move(file)); }
Fallible<Ref> marker_sequence(SharedNavFile file) { return new_sequence<MarkerRows>(std::move(file)); }
Fallible<Ref> event_marker_point_sequence(SharedNavFile file) {
    return new_sequence<EventMarkerPointRows>(std::move(file));
}
Fallible<Ref> event_marker_style_sequence(SharedNavFile file) {
    return new_sequence<EventMarkerStyleRows>(std::move(file));
}
Fallible<Ref> channel_sequence(SharedNavFile file) { return new_sequence<ChannelRows>(std::move(file)); }

}  // namespace kpy
