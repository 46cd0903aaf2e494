#include "layout.h"

#include "../../testbed/provider/sspi.h"

#define LAYOUT_TYPE(type) {#type, 0, sizeof(type)},
#define LAYOUT_FIELD(type, member) {#type "." #member, offsetof(type, member), sizeof(type::member)},

std::vector<layoutEntry> standinLayout()
{
    return {
#include "layout_fields.h"
    };
}
