#pragma once
// The thumbnail grid: a scrolling grid of small pictures of image files, each made from the image itself
// in the background and shown as it arrives. The folder picker fills it with names; the loading, the
// cancelling and the memory they may take are its own business.
#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>
#include <memory>

struct ThumbResult;

class TImgThumbView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TImgThumbView(QWidget* parent = nullptr);
    // Cancels every load and waits for the loaders: no thread outlives the grid.
    ~TImgThumbView() override;

    // Removes every thumbnail; loads still pending or running for them are cancelled, and a result that
    // arrives for one of them afterwards is dropped.
    void Clear();
    // Appends a thumbnail for the file (full path) with its caption; its picture is loaded in the background.
    void AddFile(const QString& path, const QString& caption);

    int Count() const;
    QString FileName(int index) const;
    QStringList FileNames() const;
    QString Caption(int index) const;

    // -1 when nothing is selected.
    int SelectedIndex() const;
    void SetSelectedIndex(int index);

    // Colour behind each thumbnail (the system face colour by default).
    void SetThumbBackground(const QColor& colour);
    QColor ThumbBackground() const;
    // At most this many files are loaded at once (1..10; 10 by default).
    void SetMaxLoaders(int count);
    int MaxLoaders() const;

    // Thumbnails whose load has ended (with a picture or with the failure placeholder).
    int FinishedCount() const;
    // True when the load of that thumbnail failed and it shows the placeholder with its name.
    bool Failed(int index) const;
    // True while loads are pending or running.
    bool Loading() const;
    // The picture shown for that thumbnail (null while loading or when it failed), and why a load failed
    // (or what a file that was still read had damaged).
    QImage Thumbnail(int index) const;
    QString FailureReason(int index) const;
    // Columns the current width gives, and the thumbnail under a point of the viewport (-1: none).
    int ColumnCount() const;
    int IndexAt(const QPoint& viewportPos) const;

signals:
    void ThumbnailReady(int index);
    void AllLoaded();
    void SelectionChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int CellWidth() const;
    int CellHeight() const;
    // A thumbnail's cell in content coordinates (before scrolling).
    QRect ItemRect(int index) const;
    int ContentHeight() const;
    void UpdateScrollRange();
    void EnsureVisible(int index);
    // The loaders' results, on this thread.
    void DrainInbox();
    void Arrived(const ThumbResult& result);

    struct State;
    std::unique_ptr<State> d_;
};
