/*
 * Builds the bytes of one HTTP/1.0 request to the gateway, together with a log copy of the request
 * and the reply in which secrets are masked, and looks up headers in the parsed reply. The
 * constructor seeds a fixed header order with null values. setRequestHeader replaces a matching
 * name in its slot, and compileRequest writes out only the headers whose value is not null, so an
 * unused seed never reaches the wire. sanitizeResponse must run after mRawResponse has been
 * filled. A single-shot timer owned by the transaction emits timeout when the interval given to
 * startTimeoutTimer runs out.
 */
#include "httpstransaction.h"

#include "vpnsession.h"

#include <QRegularExpression>
#include <QTimer>

namespace {

// Form fields whose values never reach the log.
const char* const kSecretFields[] = {"password", "oldpassword", "newpassword", "newpasswordconfirmation", "otppin", "otp"};

// Header names are compared without regard to case, and different lengths are rejected before the
// compare: "cookie" matches "Cookie" but not "Cookie2".
bool sameName(const QByteArray& aA, const QByteArray& aB)
{
    return aA.size() == aB.size() && aA.compare(aB, Qt::CaseInsensitive) == 0;
}

// Splits a form body on '&' and replaces the value of each secret field with six copies of one
// letter, cycling through X, Y and Z. This hides the real length while keeping adjacent masked
// fields apart. For example, "username=a&password=pw&otp=12" becomes
// "username=a&password=XXXXXX&otp=YYYYYY". A part matches only when it starts with the exact,
// case-sensitive field name followed by '='. So "password2=x" is kept as it is.
QByteArray maskedBody(const QByteArray& aBody)
{
    static const char kMaskLetters[] = {'X', 'Y', 'Z'};
    int maskIndex = 0;
    QList<QByteArray> parts = aBody.split('&');
    for (QByteArray& part : parts) {
        for (const char* field : kSecretFields) {
            const QByteArray prefix = QByteArray(field) + '=';
            if (part.startsWith(prefix)) {
                part = prefix + QByteArray(6, kMaskLetters[maskIndex]);
                maskIndex = (maskIndex + 1) % 3;
                // One part is masked at most once and uses up one letter of the cycle.
                break;
            }
        }
    }
    return parts.join('&');
}

// Replaces the whole first match of aPattern in aData by aReplacement. The patterns are ASCII,
// so matching on the Latin-1 reading of the bytes covers exactly the bytes that a match on the
// UTF-8 text would cover, also when the reply is not valid UTF-8.
void replaceFirst(QByteArray& aData, const QRegularExpression& aPattern, const QByteArray& aReplacement)
{
    const QRegularExpressionMatch match = aPattern.match(QString::fromLatin1(aData));
    if (match.hasMatch())
        aData.replace(match.capturedStart(), match.capturedLength(), aReplacement);
}

} // namespace

httpsTransaction::httpsTransaction(const QByteArray& aPath, const QByteArray& aMethod, const headerList& aHeaders,
                                   const QByteArray& aBody, QObject* parent)
    : QObject(parent)
    , mPath(aPath)
    , mMethod(aMethod)
    , mRequestBody(aBody)
    , mTimeoutTimer(new QTimer(this))
{
    // This HTTP/1.0 request line opens both the raw request and the printable request in
    // compileRequest.
    mRequestLine = mMethod + ' ' + mPath + " HTTP/1.0\r\n";
    // The seeds fix the header order on the wire. A header set later through setRequestHeader
    // takes its seeded slot, and a seed that is still null when compileRequest runs is skipped.
    for (const char* name : {"Host", "User-Agent", "Accept", "Accept-Encoding", "Connection", "Content-Type", "Content-Length", "Cookie"})
        mRequestHeaders.append({QByteArray(name), QByteArray()});
    for (const header& h : aHeaders)
        setRequestHeader(h.first, h.second);
    mTimeoutTimer->setSingleShot(true);
    connect(mTimeoutTimer, &QTimer::timeout, this, &httpsTransaction::timeout);
    // vpnSession reads this start time to log how long the transaction took.
    mStartTime = QTime::currentTime();
}

httpsTransaction::~httpsTransaction()
{
    if (mTimeoutTimer->isActive())
        mTimeoutTimer->stop();
}

// Replaces the first header with the same name in any case, keeping its position but taking the
// new spelling of the name; a new name is appended. Setting a null value keeps the header off the
// wire, because compileRequest skips null values.
void httpsTransaction::setRequestHeader(const QByteArray& aName, const QByteArray& aValue)
{
    for (header& h : mRequestHeaders) {
        if (sameName(h.first, aName)) {
            h = {aName, aValue};
            return;
        }
    }
    mRequestHeaders.append({aName, aValue});
}

// A seeded header whose value is still null counts as absent, so compileRequest adds its default
// Content-Type unless a caller supplied one.
bool httpsTransaction::hasRequestHeader(const QByteArray& aName) const
{
    for (const header& h : mRequestHeaders)
        if (sameName(h.first, aName) && !h.second.isNull())
            return true;
    return false;
}

bool httpsTransaction::hasResponseHeader(const QByteArray& aName) const
{
    for (const header& h : mResponseHeaders)
        if (sameName(h.first, aName))
            return true;
    return false;
}

// Returns the first value of a repeated header, and a null array when the header is absent. So a
// caller comparing with "0" sees a missing header as different from "0".
QByteArray httpsTransaction::getResponseHeader(const QByteArray& aName) const
{
    for (const header& h : mResponseHeaders)
        if (sameName(h.first, aName))
            return h.second;
    return QByteArray();
}

// Returns the values in reply order; vpnSession joins the Set-Cookie values with line breaks
// before parsing them.
QList<QByteArray> httpsTransaction::getResponseMultiHeader(const QByteArray& aName) const
{
    QList<QByteArray> values;
    for (const header& h : mResponseHeaders)
        if (sameName(h.first, aName))
            values.append(h.second);
    return values;
}

void httpsTransaction::compileRequest()
{
    mRawRequest = mRequestLine;
    mPrintableRequest = mRequestLine;
    // This overrides any Connection value the caller set, so every request asks for the connection
    // to be kept.
    setRequestHeader("Connection", "Keep-Alive");
    if (!mRequestBody.isEmpty()) {
        if (!hasRequestHeader("Content-Type"))
            setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        // Content-Length always follows the real body size: a 27-byte form body gives "27". An
        // empty body adds neither header here.
        setRequestHeader("Content-Length", QByteArray::number(mRequestBody.size()));
    }
    for (const header& h : qAsConst(mRequestHeaders)) {
        if (h.second.isNull())
            continue;
        mRawRequest += h.first + ": " + h.second + "\r\n";
        QByteArray printable = h.second;
        // The log copy hides the session cookie and replaces the endpoint id with as many 'x'
        // characters as it has bytes; the raw request keeps both values.
        if (sameName(h.first, "Cookie"))
            obfuscateSessionId(printable);
        else if (sameName(h.first, "X-Endpoint-Id"))
            printable = QByteArray(h.second.size(), 'x');
        mPrintableRequest += h.first + ": " + printable + "\r\n";
    }
    mRawRequest += "\r\n";
    mPrintableRequest += "\r\n";
    if (!mRequestBody.isEmpty()) {
        mRawRequest += mRequestBody;
        // The printable copy gets the masked body, while mRawRequest keeps the real values.
        const QByteArray masked = maskedBody(mRequestBody);
        if (!masked.isEmpty())
            mPrintableRequest += masked;
    }
}

// The note inserted in the stars carries the same id that vpnSession logs as its SessionId, so log
// lines can be matched to a session without showing the cookie.
void httpsTransaction::obfuscateSessionId(QByteArray& aData)
{
    // Every occurrence is masked, not only the first: a reply may set the cookie more than once.
    // The value ends at ";", a line break or the end of the data.
    static const QByteArray kName = "nginxauth=";
    qsizetype from = 0;
    while ((from = aData.indexOf(kName, from)) >= 0) {
        const qsizetype start = from + kName.size();
        qsizetype end = start;
        while (end < aData.size() && aData.at(end) != ';' && aData.at(end) != '\r' && aData.at(end) != '\n')
            ++end;
        const QByteArray value = aData.mid(start, end - start);
        const qsizetype length = value.size();
        QByteArray mask(length, '*');
        const QByteArray note = " hidden cookie from session with id: " + vpnSession::computeSessionId(value) + ' ';
        // The note is centred only when the value is longer than the note; a shorter value stays
        // all stars. Example: a 60-byte value and a 50-byte note put the note at offset 5.
        if (length > note.size())
            mask.replace((length - note.size()) / 2, note.size(), note);
        aData.replace(start, length, mask);
        // The mask has the value's length, so end still points just past it in the changed data,
        // and scanning goes on after the masked value.
        from = end;
    }
}

void httpsTransaction::sanitizeResponse()
{
    // The lazy groups, with DotMatchesEverythingOption, stop at the first closing tag even across
    // lines. Only the first style block and the first error icon are shortened.
    static const QRegularExpression style(QStringLiteral("<style>(.*?)</style>"),
                                          QRegularExpression::DotMatchesEverythingOption | QRegularExpression::MultilineOption);
    static const QRegularExpression icon(QStringLiteral("<img class=\"error_icon\"(.*?)>"),
                                         QRegularExpression::DotMatchesEverythingOption | QRegularExpression::MultilineOption);
    // Only the log copy is edited; mRawResponse stays as it was received.
    mPrintableResponse = mRawResponse;
    replaceFirst(mPrintableResponse, style, "<style>...skipped...</style>");
    replaceFirst(mPrintableResponse, icon, "<img class=\"error_icon\"...skipped...>");
    obfuscateSessionId(mPrintableResponse);
}

void httpsTransaction::startTimeoutTimer(quint32 aTimeout)
{
    // QTimer takes an int interval, so any timeout above INT_MAX milliseconds is clamped to
    // INT_MAX instead of turning negative.
    mTimeoutTimer->setInterval(int(qMin<quint32>(aTimeout, quint32(INT_MAX))));
    mTimeoutTimer->setSingleShot(true);
    // start() restarts a timer that is already running, so calling this again resets the
    // countdown.
    mTimeoutTimer->start();
}

void httpsTransaction::stopTimeoutTimer()
{
    mTimeoutTimer->stop();
}
