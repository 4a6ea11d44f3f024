// Guards of three of the game's own script functions: a set needs an assignable target,
// and an element operation an array and an index inside it. Refused calls give integer 0.
#include "korvane/script/script.h"

namespace {

// Argument 1 evaluates to a non-null array and argument 2's value word, as a signed
// integer, indexes one of its elements. A call without both arguments is refused.
bool elementCallValid(void* arguments) {
    if (!ScriptHasArgument(arguments, 2))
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
    if (!ScriptHasArgument(arguments, 1))
        return SetInt(result, 0);
    u32 type = ScriptArgument(arguments, 1)->type; // as written, not evaluated
    if (type == NODE_REFERENCE || type == NODE_REFERENCE_2)
        return DataSet(result, arguments);
    return SetInt(result, 0);
}

extern "C" DataNode* DataOnElemHook(DataNode* result, void* arguments) {
    if (!arguments || elementCallValid(arguments))
        return DataOnElem(result, arguments);
    return SetInt(result, 0);
}

extern "C" DataNode* DataSetElemHook(DataNode* result, void* arguments) {
    if (!arguments || elementCallValid(arguments))
        return DataSetElem(result, arguments);
    return SetInt(result, 0);
}
