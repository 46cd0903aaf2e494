#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringDecoder>

// Switches terminal echo of standard input on (true) or off (false); no effect when standard
// input is no terminal.
void setStdinEcho(bool on);

// Switches echo back on if a secret prompt of this process switched it off and has not switched
// it back yet. Async-signal-safe: the signal bridge and the fatal-message path call it just
// before the process dies, so that the user's shell is never left without echo.
void restoreStdinEchoAfterSecretPrompt();

// Reads console answers without blocking the event loop: a request arms a notifier on standard
// input and `lineRead` announces the line (or the end of input) later.
class AsyncStdinReader : public QObject {
    Q_OBJECT
public:
    explicit AsyncStdinReader(QObject* parent = nullptr);
    ~AsyncStdinReader() override;

    static AsyncStdinReader* globalInstance();

    // Longest line handed out at once; the rest of a longer line is the next request's line.
    static constexpr int maxLineLength = 4096;

    QSocketNotifier* mNotifier;
    bool mEchoDisabled = false; // the current or last request switched echo off
    bool mReadFailed = false;   // the last request ended without a line (end of input, read error)
    QString mLine;              // the last request's line without its line end; null when none came
    bool mReading = false;      // a request is outstanding

public slots:
    void readLine(bool isEchoDisabled);

signals:
    void lineRead();

private slots:
    void onReadyRead();

private:
    bool hasBufferedAnswer() const;
    void finishRequest();

    // Input read from the descriptor but not yet handed out. A terminal delivers one line per
    // read, a pipe may deliver several at once: later lines wait here for the next request.
    QString mPending;
    QStringDecoder mDecoder;
    bool mAtEnd = false;
};
