/*
 * Holds the one definition of the global store name, which starts out null.
 */
#include "zantucertstore.h"

QByteArray zantuCertStore;
