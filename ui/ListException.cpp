/*
 * Defines ListException's assignment operator, which copies nothing and returns itself.
 */
#include "ui/ListException.h"

ListException& ListException::operator=(const ListException&) { return *this; }
