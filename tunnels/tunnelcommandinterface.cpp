/*
 * Builds the abstract channel base, passing only its parent to QObject.
 */
#include "tunnelcommandinterface.h"

tunnelCommandInterface::tunnelCommandInterface(QObject* aParent)
    : QObject(aParent)
{
}

tunnelCommandInterface::~tunnelCommandInterface() = default;
