#pragma once
// Message ids: integer codes inside the program, names of the agent's message
// registry outside. The names are registry keys and binding letter for letter.
#include <QString>

// The registry name of a code; empty text for a code without a name.
QString messageIdName(int code);
