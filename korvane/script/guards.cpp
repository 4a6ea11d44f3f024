// Guards of three of the game's own script functions: a set needs an assignable target
// and a value, and an element operation an array and an index inside it (set_elem also
// its value). Refused calls give integer 0. The game's handlers read the arguments they
// need without looking at the count, so a missing one would be read from the node after
// the argument array.
#include "korvane/script/script.h"

namespace {

// Argument 1 evaluates to a non-null array and argument 2's value word, as a signed
// integer, indexes one of its elements. A call without the `last` argument its handler
// reads is refused before anything is evaluated.
bool elementCallValid(void* arguments, u32 last) {
    if (!ScriptHasArgument(arguments, last))
        return false;
    DataNode* array = DataNodeEvaluate(ScriptArgument(arguments, 1));
    if (array->type != NODE_ARRAY || !array->value)
        return false;
    u32 arrayAddress = array->value;
    s32 index = (s32)DataNodeEvaluate(ScriptArgument(arguments, 2))->value;
    return index >= 0 && index < ScriptArrayCount((const void*)arrayAddress);
}

} // namespace

extern "C" DataNode* DataSetHook(DataNode* result, void* arguments) {
    if (!arguments)
        return DataSet(result, arguments);
    if (!ScriptHasArgument(arguments, 2))
        return SetInt(result, 0);
    u32 type = ScriptArgument(arguments, 1)->type; // as written, not evaluated
    if (type == NODE_REFERENCE || type == NODE_REFERENCE_2)
        return DataSet(result, arguments);
    return SetInt(result, 0);
}

extern "C" DataNode* DataOnElemHook(DataNode* result, void* arguments) {
    // (on_elem array index): the handler reads no value.
    if (!arguments || elementCallValid(arguments, 2))
        return DataOnElem(result, arguments);
    return SetInt(result, 0);
}

extern "C" DataNode* DataSetElemHook(DataNode* result, void* arguments) {
    // (set_elem array index value)
    if (!arguments || elementCallValid(arguments, 3))
        return DataSetElem(result, arguments);
    return SetInt(result, 0);
}
