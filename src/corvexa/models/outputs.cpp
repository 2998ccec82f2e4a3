// Structured results of the agents: real pydantic models whose Portuguese field descriptions
// reach the model through the JSON schema, and the flow topic enumeration.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

#include <initializer_list>

namespace nb = nanobind;

namespace {

using cx::id;

// One row of a model's field table. The init function below fills these rows and make_model passes
// each on as a (type, FieldInfo) pair; the objects own their references, but `name` is a bare
// pointer and must outlive the call.
struct ModelField {
    const char* name;
    nb::object type;
    nb::object field;  // a pydantic FieldInfo
};

nb::handle pydantic_field() { return cx::mod_attr<"pydantic", "Field">(); }

// Ellipsis in the default's place is pydantic's mark for a required field: input without it fails
// validation instead of being filled in.
nb::object required_field(const char* description) {
    return cx::call_kw(pydantic_field(), {nb::ellipsis()}, {{id<"description">(), nb::str(description)}});
}

// For immutable defaults such as 0.0, "", False and None; lists and dicts go through
// factory_field.
nb::object default_field(nb::object value, const char* description) {
    return cx::call_kw(pydantic_field(), {value}, {{id<"description">(), nb::str(description)}});
}

// A mutable default comes from a factory, so instances never share it.
nb::object factory_field(nb::handle factory, const char* description) {
    // No positional default here: pydantic refuses a field given both a default and a
    // default_factory.
    return cx::call_kw(pydantic_field(), {},
                       {{id<"default_factory">(), factory}, {id<"description">(), nb::str(description)}});
}

// Fields and class attributes travel in one keyword dict, so a field must not be named like one of
// the dunder keys. The dict keeps insertion order, which makes the order of `fields` the order of
// the schema's properties.
nb::object make_model(const char* name, const char* doc, std::initializer_list<ModelField> fields) {
    nb::dict kw;
    kw["__module__"] = cx::here::name;
    kw["__qualname__"] = name;
    kw["__doc__"] = doc;
    for (const ModelField& f : fields) kw[f.name] = nb::make_tuple(f.type, f.field);
    return cx::mod_attr<"pydantic", "create_model">()(name, **kw);
}

// Maps free text to a member by value, not by member name. "Generic" becomes "generic" and gives
// GENERIC; "Billing-Issue now" becomes "billing_issue_now", matches nothing and gives CUSTOM.
// Outer spaces are not trimmed: " generic" turns into "_generic" and also ends as CUSTOM.
nb::object from_label(nb::handle cls, nb::handle label) {
    cx::check_str(label, "label");
    static const nb::handle space = cx::intern_forever(" "), dash = cx::intern_forever("-"),
                            underscore = cx::intern_forever("_");
    nb::object normalised = cx::call_method(label, id<"lower">());
    normalised = cx::call_method(normalised, id<"replace">(), space, underscore);
    normalised = cx::call_method(normalised, id<"replace">(), dash, underscore);
    // A member can match only if its value is lower case with underscores, since the label has
    // been brought to that form.
    for (nb::handle member : cls)
        if (cx::attr(member, id<"value">()).equal(normalised)) return nb::borrow(member);
    // The fallback for unknown and empty labels alike, so `cls` must have a CUSTOM member.
    return cx::attr(cls, id<"CUSTOM">());
}

// A plain builtin function, so that its __doc__ is the documentation text alone.
PyObject* from_label_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"cls", "label", nullptr};
    PyObject* cls = nullptr;
    PyObject* label = nullptr;
    // `cls` and `label` are borrowed from the argument containers. On failure the parser has
    // already set the Python error, so returning null is enough.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:from_label", const_cast<char**>(names), &cls, &label))
        return nullptr;
    try {
        return from_label(cls, label).release().ptr();
    } catch (nb::python_error& e) {
        // Puts the exception back as the interpreter's current error; a null return without one
        // would itself be an error.
        e.restore();
        return nullptr;
    }
}

// Must have static storage, because the function object keeps a pointer to this entry. The flags
// must agree with the three-argument entry function hidden by the cast.
PyMethodDef from_label_def = {"from_label", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_label_entry)),
                              METH_VARARGS | METH_KEYWORDS,
                              // The part before "--" is the signature inspect reports; __doc__ is the rest.
                              "from_label($cls, label)\n--\n\nCreate a topic from a label string."};

// The str mixin makes members strings too, so FlowTopic.GENERIC == "generic". The module name is
// given explicitly because Enum would otherwise guess it from the calling Python frame, and
// pickling relies on it.
nb::object make_flow_topic() {
    nb::list members;
    members.append(nb::make_tuple("GENERIC", "generic"));
    members.append(nb::make_tuple("CUSTOM", "custom"));
    nb::object topic = cx::call_kw(cx::mod_attr<"enum", "Enum">(), {nb::str("FlowTopic"), members},
                                   {{id<"module">(), nb::str(cx::here::name)},
                                    {id<"qualname">(), nb::str("FlowTopic")},
                                    {id<"type">(), cx::type_object(&PyUnicode_Type)}});
    topic.attr("__doc__") = "Enumeration of available flow topics.";
    // The function is made without a self object; the classmethod wrapper supplies the class as
    // first argument, so FlowTopic.from_label("x") arrives as (FlowTopic, "x").
    nb::object fn = cx::checked(PyCFunction_NewEx(&from_label_def, nullptr, nb::str(cx::here::name).ptr()));
    topic.attr("from_label") = cx::type_object(&PyClassMethod_Type)(fn);
    return topic;
}

}  // namespace

CX_MODULE_INIT(outputs, m) {
    m.doc() = "Output models for Corvexa agents.";
    nb::handle typing = cx::mod<"typing">();
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object float_t = cx::type_object(&PyFloat_Type);
    nb::object bool_t = cx::type_object(&PyBool_Type);
    nb::object list_t = cx::type_object(&PyList_Type);
    nb::object dict_t = cx::type_object(&PyDict_Type);
    nb::object list_of_str = typing.attr("List")[str_t];
    nb::object open_mapping = typing.attr("Dict")[nb::make_tuple(typing.attr("Any"), typing.attr("Any"))];
    nb::object optional_str = typing.attr("Optional")[str_t];

    // Built before the models because FlowOutput uses this very class as its field type.
    nb::object flow_topic = make_flow_topic();
    m.attr("FlowTopic") = flow_topic;

    // `confidence` calls Field directly to add its bounds, which default_field does not take: 0.0
    // and 1.0 pass, 1.2 fails validation.
    m.attr("FlowOutput") = make_model(
        "FlowOutput", "Output model for the Flow Agent.",
        {{"topic", flow_topic, required_field("O tópico identificado para o fluxo de atendimento.")},
         {"confidence", nb::borrow(float_t),
          cx::call_kw(pydantic_field(), {nb::float_(0.0)},
                      {{id<"ge">(), nb::float_(0.0)},
                       {id<"le">(), nb::float_(1.0)},
                       {id<"description">(), nb::str("Nível de confiança na classificação do tópico (0-1).")}})},
         {"reasoning", nb::borrow(str_t), default_field(nb::str(""), "Explicação do raciocínio para a classificação.")}});

    // Only `topic` is required, and as a plain string it is not limited to FlowTopic values. Input
    // holding just a topic yields fresh empty containers and is_complete False.
    m.attr("InterviewOutput") = make_model(
        "InterviewOutput", "Output model for the Interview Agent.",
        {{"topic", nb::borrow(str_t), required_field("O tópico sendo entrevistado.")},
         {"questions_asked", list_of_str, factory_field(list_t, "Lista de perguntas já realizadas.")},
         {"answers_collected", open_mapping, factory_field(dict_t, "Respostas coletadas do usuário.")},
         {"is_complete", nb::borrow(bool_t), default_field(nb::bool_(false), "Se a entrevista foi completada.")},
         {"missing_info", list_of_str, factory_field(list_t, "Informações ainda faltando.")}});

    // `confidence` has a default but no range constraint, unlike the one in FlowOutput.
    m.attr("KnowledgeToolResult") = make_model(
        "KnowledgeToolResult", "Output model for Knowledge Agent RAG tool.",
        {{"answer", nb::borrow(str_t), required_field("Resposta sintetizada usando o contexto recuperado.")},
         {"context", nb::borrow(str_t), required_field("Trechos dos documentos utilizados para resposta.")},
         {"sources", list_of_str, factory_field(list_t, "Documentos consultados.")},
         {"confidence", nb::borrow(float_t),
          default_field(nb::float_(0.0), "Confiança média estimada a partir da similaridade dos trechos.")}});

    // Neither field has a default, so a verdict without its reasoning is rejected.
    m.attr("GuardrailValidationOutput") = make_model(
        "GuardrailValidationOutput", "Output model for guardrail validation.",
        {{"is_in_scope", nb::borrow(bool_t), required_field("Se a mensagem está dentro do escopo do agente.")},
         {"reasoning", nb::borrow(str_t), required_field("Explicação do raciocínio para a decisão.")}});

    // `follow_up_reason` may be absent or null; no validator ties it to `follow_up_needed`, so
    // readers must handle either one without the other.
    m.attr("AnswerOutput") = make_model(
        "AnswerOutput", "Output model for the Answer Agent.",
        {{"response", nb::borrow(str_t), required_field("Resposta final sintetizada para o usuário.")},
         {"sources_used", list_of_str, factory_field(list_t, "Fontes utilizadas para compor a resposta.")},
         {"follow_up_needed", nb::borrow(bool_t),
          default_field(nb::bool_(false), "Se é necessário acompanhamento adicional.")},
         {"follow_up_reason", optional_str, default_field(nb::none(), "Razão para o acompanhamento, se necessário.")}});
}
