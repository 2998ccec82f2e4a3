// Magnitude plausibility: answers whose numbers may be faithfully grounded yet impossible for
// the entity they describe ("3 bilhões de habitantes" for a city). Only numbers followed by a
// Brazilian Portuguese magnitude word count; the number itself is read by canonical_number of
// corvexa.verification.confidence, the one place that knows Brazilian and US notation.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/numtext.hpp"
#include "cx/py.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
namespace nt = cx::numtext;

namespace {

// The number part has two forms: dot-grouped thousands with an optional comma fraction, as in
// "1.500,5 mil", and plain digits with a dot or comma fraction, as in "2.5 mi", which the grouped
// form cannot match. The words carry no accents, so the pattern fits only text that has been
// through normalized_points. It is exported compiled as _MAGNITUDE_RE; claims_in itself goes
// through nt::scan_magnitudes.
constexpr const char* kMagnitudePattern =
    R"((\d{1,3}(?:\.\d{3})*(?:,\d+)?|\d+(?:[.,]\d+)?)\s*(bilhoes|bilhao|milhoes|milhao|bi|mi|mil)\b)";

// The word must be lower-case ASCII without accents, because multiplier_of compares it byte for
// byte with a folded word.
struct Multiplier {
    const char* word;
    double factor;
};
constexpr Multiplier kMultipliers[] = {{"mil", 1e3},         {"mi", 1e6},     {"milhao", 1e6}, {"milhoes", 1e6},
                                       {"bi", 1e9},          {"bilhao", 1e9}, {"bilhoes", 1e9}};

// NFKD, without the characters of a non-zero combining class, lower-cased: accents vanish,
// compatibility forms fold, white space is kept as it is.
nt::Text normalized_points(nb::handle text) {
    // NFKD splits an accented letter into its base and a mark, so "milhão" carries a separate
    // tilde that the loop below can drop, leaving "milhao".
    nb::object decomposed =
        cx::call(cx::mod_attr<"unicodedata", "normalize">(), nb::str("NFKD"), text);
    nt::Text t = nt::from_str(decomposed);
    // Remembers the answer for each non-ASCII code point, so a long text asks Python once per
    // distinct character and not once per occurrence.
    std::unordered_map<char32_t, bool> combining;
    nt::Text kept;
    kept.reserve(t.size());
    for (char32_t c : t) {
        // ASCII characters have combining class zero and are kept without a lookup.
        if (c >= 0x80) {
            auto [slot, fresh] = combining.try_emplace(c, false);
            if (fresh) {
                nb::object cls = cx::call(cx::mod_attr<"unicodedata", "combining">(), nt::to_str(nt::View(&c, 1)));
                slot->second = cx::truthy(cls);
            }
            if (slot->second) continue;
        }
        kept.push_back(c);
    }
    return nt::from_str(cx::call_method(nt::to_str(kept), cx::id<"lower">()));
}

nb::object normalize_text(nb::object text) {
    cx::check_str(text, "text");
    return nt::to_str(normalized_points(text));
}

// Returns 0.0 for a word outside the table. No factor in the table is zero, so collect_claim can
// take 0.0 as "not a magnitude".
double multiplier_of(nt::View word) {
    std::string ascii;
    for (char32_t c : word) {
        if (c >= 0x80) {  // a look-alike letter: normalise it as a key would be
            nt::Text folded = normalized_points(nt::to_str(word));
            // The whole word is folded again, including the letters already copied, so the partial
            // copy has to go or its prefix would appear twice.
            ascii.clear();
            for (char32_t f : folded) {
                // The table holds ASCII words only, so a character that survives folding as
                // non-ASCII rules out a match.
                if (f >= 0x80) return 0.0;
                ascii.push_back(static_cast<char>(f));
            }
            break;
        }
        ascii.push_back(static_cast<char>(c));
    }
    for (const Multiplier& m : kMultipliers)
        if (ascii == m.word) return m.factor;
    return 0.0;
}

// float() of a canonical value text (Unicode digits read as their values).
bool read_decimal(nt::View value, double* out) {
    std::string ascii;
    for (char32_t c : value) {
        if (c < 0x80) ascii.push_back(static_cast<char>(c));
        else {
            // Gives the digit value of any Unicode decimal digit, or a negative number for other
            // characters. The Arabic-Indic three, for example, is appended as '3'.
            const int d = Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c));
            if (d < 0) return false;
            ascii.push_back(static_cast<char>('0' + d));
        }
    }
    char* end = nullptr;
    // With a null overflow exception, a value too large for a double comes back as infinity
    // without a Python error; collect_claim drops it afterwards with isfinite.
    const double v = PyOS_string_to_double(ascii.c_str(), &end, nullptr);
    // -1.0 is also a legitimate result, so only a pending error marks failure. The error is
    // cleared because an unreadable number is skipped, not reported to the caller.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // The parser stops at the first character it cannot use; the text counts as a number only when
    // it was consumed to its end.
    if (!end || *end) return false;
    *out = v;
    return true;
}

// State passed through the scanner's void pointer. The offsets given to collect_claim index into
// text, which is borrowed and must outlive the scan.
struct ClaimSink {
    const nt::Text* text;
    std::vector<double> claims;
};

// Called with half-open ranges, nb_ to ne for the number and wb to we for the word. A canonical
// value of 3 followed by "bilhoes" becomes 3 * 1e9 = 3e9. A pair that cannot be read is dropped
// without an error, so one odd number does not stop the scan.
void collect_claim(void* ctx, size_t nb_, size_t ne, size_t wb, size_t we) {
    auto* sink = static_cast<ClaimSink*>(ctx);
    nt::View t(*sink->text);
    const double factor = multiplier_of(t.substr(wb, we - wb));
    if (factor == 0.0) return;
    nt::Text canonical = nt::canonical_number(t.substr(nb_, ne - nb_));
    double value;
    if (canonical.empty() || !read_decimal(canonical, &value)) return;
    const double claim = value * factor;
    if (!std::isfinite(claim)) return;  // a digit run too long for a float says nothing about scale
    sink->claims.push_back(claim);
}

// Expects the output of normalized_points, since accented or upper-case magnitude words are not in
// the table.
std::vector<double> claims_in(const nt::Text& normalized) {
    ClaimSink sink{&normalized, {}};
    nt::scan_magnitudes(normalized, &collect_claim, &sink);
    return std::move(sink.claims);
}

nb::list extract_magnitude_claims(nb::object text) {
    cx::check_str(text, "text");
    nb::list out;
    for (double c : claims_in(normalized_points(text))) out.append(nb::float_(c));
    return out;
}

// \bkey\b anywhere in the text, as re.search would find it.
bool contains_word(nt::View text, nt::View key) {
    // A position past the end counts as a non-word character, which is how \b treats the end of
    // the text.
    auto word_at = [&](size_t i) { return i < text.size() && nt::is_word(text[i]); };
    // The search resumes one character after a rejected hit, so overlapping occurrences are tried
    // too.
    for (size_t at = text.find(key); at != nt::View::npos; at = text.find(key, at + 1)) {
        const bool before = at > 0 && nt::is_word(text[at - 1]);
        // A boundary needs a word character on exactly one side. For the key "rio" in "trio", both
        // 't' and 'r' are word characters, so this hit is rejected.
        if (before == word_at(at)) continue;
        const size_t end = at + key.size();
        // The same test at the end of the hit. It reads the key's last character, so the key must
        // not be empty; check_plausibility skips empty keys first.
        if (word_at(end - 1) == word_at(end)) continue;
        return true;
    }
    return false;
}

// Reproduces Python's `a, b = element` for any iterable, with the same kinds of error. A third
// item is requested only to tell an exact pair from a longer sequence.
std::pair<nb::object, nb::object> unpack_pair(nb::handle element) {
    PyObject* it = PyObject_GetIter(element.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            cx::raise(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(element.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    nb::object got[3];
    int n = 0;
    for (; n < 3; ++n) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            // PyIter_Next returns null both at the end and on failure; only the error indicator
            // separates the two.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        got[n] = nb::steal(item);
    }
    if (n < 2) cx::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
    if (n > 2) cx::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {got[0], got[1]};
}

// Collects the claims, then the ceilings of entities found in the response, and compares the
// largest of each. Argument types are checked before anything else, so a wrong margin raises even
// when the response holds no claim.
nb::object check_plausibility(nb::object response_text, nb::object value_ceilings, nb::object bounds_provider,
                              nb::object margin) {
    cx::check_str(response_text, "response_text");
    if (!PyFloat_Check(margin.ptr()) && !PyLong_Check(margin.ptr()))
        cx::raise(PyExc_TypeError, "margin must be a real number, not %s", Py_TYPE(margin.ptr())->tp_name);
    nb::object margin_value = cx::checked(PyNumber_Float(margin.ptr()));

    const nt::Text response = normalized_points(response_text);
    const std::vector<double> claims = claims_in(response);
    // Without claims the ceilings are never iterated, so malformed pairs raise only when there is
    // something to compare.
    if (claims.empty() || value_ceilings.is_none()) return nb::none();

    // A mapping of entity to ceiling is read as its pairs.
    nb::object elements = value_ceilings;
    if (cx::is_mapping(value_ceilings)) elements = cx::call_method(value_ceilings, cx::id<"items">());

    // The ceiling stays a Python object: whatever the pair supplied, or the float made from the
    // provider's answer. Comparison and multiplication therefore follow Python's own rules.
    struct Applied {
        nb::object normalized_key;
        nb::object ceiling;
    };
    std::vector<Applied> applied;
    nb::object iter = cx::checked(PyObject_GetIter(elements.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object element = nb::steal(raw);
        auto [key, ceiling] = unpack_pair(element);
        cx::check_str(key, "entity key");
        nt::Text nkey = normalized_points(key);
        if (nkey.empty() || !contains_word(response, nkey)) continue;  // an empty key names no entity
        nb::object nkey_str = nt::to_str(nkey);
        if (!bounds_provider.is_none()) {
            nb::object bound;
            try {
                // The provider receives the normalised key, lower-case and without accents, not
                // the spelling in the caller's pair.
                bound = cx::call(bounds_provider, nkey_str);
            } catch (nb::python_error& e) {
                // Only subclasses of Exception count as "no bound"; KeyboardInterrupt and its like
                // still reach the caller.
                if (!e.matches(PyExc_Exception)) throw;
                bound = nb::none();
            }
            if (!bound.is_none()) {
                // This conversion sits outside the try, so a bound that is not a number raises
                // instead of falling back to the pair's ceiling.
                applied.push_back({nkey_str, cx::checked(PyNumber_Float(bound.ptr()))});
                continue;
            }
        }
        applied.push_back({nkey_str, ceiling});
    }
    // The loop also ends when the iterator fails, and that error must not pass for a normal end.
    if (PyErr_Occurred()) throw nb::python_error();
    if (applied.empty()) return nb::none();

    // Only a strictly greater ceiling replaces the current one, which keeps the first on ties. The
    // pointer stays valid because applied no longer grows.
    const Applied* best = &applied.front();
    for (const Applied& a : applied) {
        int greater = PyObject_RichCompareBool(a.ceiling.ptr(), best->ceiling.ptr(), Py_GT);
        if (greater < 0) throw nb::python_error();
        if (greater) best = &a;
    }
    double largest = claims.front();
    for (double c : claims) largest = std::max(largest, c);
    // With a ceiling of 12e6 and a margin of 1.5 the limit is 18e6: a claim of 3e9 fails, while
    // one of exactly 18e6 passes. The finding reports the ceiling before the margin is applied.
    nb::object limit = cx::checked(PyNumber_Multiply(best->ceiling.ptr(), margin_value.ptr()));
    nb::object claimed = nb::float_(largest);
    int exceeds = PyObject_RichCompareBool(claimed.ptr(), limit.ptr(), Py_GT);
    if (exceeds < 0) throw nb::python_error();
    if (!exceeds) return nb::none();
    return cx::call(cx::attr(cx::here::module(), cx::id<"PlausibilityFinding">()), best->normalized_key, claimed,
                    best->ceiling);
}

}  // namespace

CX_MODULE_INIT(plausibility, m) {
    m.doc() =
        "Magnitude plausibility check: flags answers whose largest magnitude claim (a number followed by mil, "
        "mi, milhão/milhões, bi, bilhão/bilhões) exceeds the most generous ceiling among the entities the "
        "answer mentions.";
    m.attr("canonical_number") = cx::attr(cx::mod<"corvexa.verification.confidence">(), cx::id<"canonical_number">());
    nb::dict multipliers;
    // Built from the table multiplier_of reads, so the Python-visible mapping cannot drift from
    // the native one.
    for (const Multiplier& mu : kMultipliers) multipliers[mu.word] = mu.factor;
    m.attr("_MAG_MULT") = multipliers;
    m.attr("_MAGNITUDE_RE") = cx::call(cx::attr(cx::mod<"re">(), cx::id<"compile">()), nb::str(kMagnitudePattern),
                                       cx::attr(cx::mod<"re">(), cx::id<"IGNORECASE">()));

    nb::object number = cx::type_object(&PyFloat_Type);
    m.attr("PlausibilityFinding") = cx::make_dataclass(
        cx::here::name, "PlausibilityFinding",
        {{"entity", cx::type_object(&PyUnicode_Type)}, {"claimed", number}, {"ceiling", number}}, true, nb::dict(),
        "Result of a plausibility violation.");

    m.def("_normalize_text", &normalize_text, nb::arg("text").none(), nb::sig("def _normalize_text(text: str) -> str"),
          "Lowercase + strip accents (NFKD decomposition).");
    m.def("extract_magnitude_claims", &extract_magnitude_claims, nb::arg("text").none(),
          nb::sig("def extract_magnitude_claims(text: str) -> list[float]"),
          "Magnitude-qualified numbers of the text, scaled to units, in order of appearance. Plain numbers "
          "without a magnitude word are ignored (their scale is ambiguous); matching is accent-insensitive; the "
          "number itself is read by canonical_number.");
    // Everything after response_text is keyword-only, and value_ceilings and margin have no
    // default, so a caller has to name both.
    m.def("check_plausibility", &check_plausibility, nb::arg("response_text").none(), nb::kw_only(),
          nb::arg("value_ceilings").none(), nb::arg("bounds_provider").none() = nb::none(), nb::arg("margin").none(),
          nb::sig("def check_plausibility(response_text: str, *, value_ceilings: "
                  "collections.abc.Iterable[tuple[str, float]] | collections.abc.Mapping[str, float] | None, "
                  "bounds_provider: collections.abc.Callable[[str], float | None] | None = None, margin: float) "
                  "-> PlausibilityFinding | None"),
          "None (pass) or a PlausibilityFinding (fail). Entity keys match case- and accent-insensitively as whole "
          "words of the normalised response; a bounds provider's value for a matched key takes precedence over "
          "the pair's ceiling (its errors are ignored); no claim, no matching key or no pairs pass; among "
          "matching keys the largest ceiling applies (the first on ties); the response fails when its largest "
          "claim exceeds that ceiling times the margin. A mapping of ceilings is read as its items.");
}
