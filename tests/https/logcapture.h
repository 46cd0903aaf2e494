#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the log lines the code under test writes through Qt's message functions, as
// "<level>|<text>" with level one of D, I, W, C, F.
namespace logcapture {
void install();
void clear();
QStringList lines();
// Lines of the given level ('D', 'C', ...) containing aText.
int count(char aLevel, const QString& aText);
bool contains(char aLevel, const QString& aText);
QString dump();
}
