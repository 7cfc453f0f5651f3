/*
 * Turns one DiscoveredReceiver into a row widget: drawn picture, text labels, an optional path
 * menu and a selection mark. The labels are filled once in the constructor; afterwards just the
 * selection and the chosen path can change. Clicks go out through onSelect and onSelectPath, and
 * the row does not select itself: its owner answers by calling setSelected and setSelectedPathID,
 * which restyle the row and its menu. A path is identified by its option's host throughout, in the
 * callback, in the menu's actions and in selectedPathID_.
 */
#include "app/qt/receiver_option_row.hpp"

#include <QActionGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace pravex {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

const QColor kAccent(0x1f, 0x6f, 0xeb);

// The selection mark: a filled circle with a tick when selected, else an
// empty circle.
class SelectionMark final : public QWidget {
public:
    explicit SelectionMark(QWidget* parent) : QWidget(parent) { setFixedSize(22, 22); }
    void setChecked(bool checked) {
        checked_ = checked;
        // The class is local to this file, so the state is also put in a dynamic property, which
        // code elsewhere can read through QObject.
        setProperty("checked", checked);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The inset leaves an 18 by 18 circle starting at (2, 2), so the outer half of the 1.5
        // wide pen is not cut off at the widget's edge.
        const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (!checked_) {
            p.setPen(QPen(QColor(0x9a, 0x9a, 0x9a), 1.5));
            p.drawEllipse(circle);
            return;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(circle);
        QPainterPath tick;
        // The tick's points are fractions of the circle, so it follows a change of size. With the
        // 18 unit circle it starts at x = 2 + 18 × 0.27 = 6.86 and y = 2 + 18 × 0.52 = 11.36.
        tick.moveTo(circle.left() + circle.width() * 0.27, circle.top() + circle.height() * 0.52);
        tick.lineTo(circle.left() + circle.width() * 0.44, circle.top() + circle.height() * 0.69);
        tick.lineTo(circle.left() + circle.width() * 0.74, circle.top() + circle.height() * 0.33);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    }

private:
    bool checked_ = false;
};

// Two branches leaving one stem: the path menu's sign.
QIcon branchIcon() {
    QPixmap pixmap(32, 32);
    // 32 device pixels at ratio 2 make a 16 by 16 drawing area, which is what the coordinates
    // below count in. The ratio has to be set before the painter opens, since the painter takes
    // its scale from it.
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x55, 0x55, 0x55), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(4, 14), QPointF(4, 8));
    p.drawLine(QPointF(4, 8), QPointF(12, 2.5));
    p.drawLine(QPointF(4, 8), QPointF(4, 2.5));
    p.drawLine(QPointF(10, 2.5), QPointF(12, 2.5));
    p.drawLine(QPointF(12, 2.5), QPointF(12, 4.5));
    return QIcon(pixmap);
}

// The row's texts come from the network (a peer's instance name, its TXT
// record, its address): always plain text, never markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// scale is relative to the label's own font: 0.85 on a 10 point font gives 8.5 points. The style
// sheet sets the colour alone, so the font chosen here stays.
QLabel* secondaryLabel(const QString& text, QWidget* parent, qreal scale) {
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    label->setStyleSheet("color: #666666;");
    return label;
}

} // namespace

std::string pathKindLabel(LocalInterfaceKind kind) {
    switch (kind) {
    case LocalInterfaceKind::thunderboltBridge:
        return "Thunderbolt";
    case LocalInterfaceKind::wiredEthernet:
        return "Ethernet";
    case LocalInterfaceKind::wifi:
        return "Wi-Fi";
    case LocalInterfaceKind::bridge:
        return "Bridge";
    case LocalInterfaceKind::other:
        return "Other";
    }
    return "Other";
}

// The order of pathOptions matters: the first is the default and the rest follow in their given
// order. A single option gets no "Also available" part, and two options of one kind are both
// named, as in "Default: Ethernet  Also available: Ethernet".
std::string pathSummaryText(const DiscoveredReceiver& receiver) {
    const auto& options = receiver.pathOptions;
    if (options.empty()) return "Default: Unknown";
    std::string text = "Default: " + pathKindLabel(options.front().kind);
    if (options.size() > 1) {
        text += "  Also available: ";
        for (std::size_t i = 1; i < options.size(); ++i) {
            if (i > 1) text += ", ";
            text += pathKindLabel(options[i].kind);
        }
    }
    return text;
}

// An ID that matches no option's host, such as one kept from a path that has since gone, gives the
// first option's label, just as an empty choice does.
std::string selectedPathLabel(const DiscoveredReceiver& receiver, const std::string& selectedPathID) {
    const auto& options = receiver.pathOptions;
    if (options.empty()) return "Path";
    for (const auto& option : options)
        if (option.host == selectedPathID) return pathKindLabel(option.kind);
    return pathKindLabel(options.front().kind);
}

// The smaller of the two ratios wins, so the drawing fits both ways. An area of 59 × 43 gives
// min(0.59, 0.573) = 0.573, a picture about 57 wide and 43 high with the spare width split between
// the sides.
void paintDeviceArtwork(QPainter& p, const QRectF& area, DiscoveredReceiverVisualKind kind) {
    // Drawn on a 100 × 75 canvas, scaled into the area.
    const double scale = std::min(area.width() / 100.0, area.height() / 75.0);
    p.save();
    // Moves the canvas's middle, (50, 37.5), onto the area's middle. The shift comes before the
    // scaling, so it is in the caller's units and the canvas half sizes must be multiplied by
    // scale here.
    p.translate(area.center().x() - 50 * scale, area.center().y() - 37.5 * scale);
    p.scale(scale, scale);
    p.setRenderHint(QPainter::Antialiasing);

    const QColor body(0xd9, 0xdc, 0xe1);
    const QColor edge(0x8a, 0x90, 0x99);
    const QColor glass(0x1c, 0x25, 0x33);
    const QColor glow(0x3d, 0x7b, 0xd9);
    const QPen outline(edge, 1.2);
    // Draws the casing first and then the glass, inset by bezel on each side, with a diagonal
    // shine from the light corner to the dark one. It leaves the pen off and the shine as brush,
    // so later shapes must set their own.
    auto screen = [&](const QRectF& outer, double bezel, double radius) {
        p.setPen(outline);
        p.setBrush(body);
        p.drawRoundedRect(outer, radius, radius);
        const QRectF inner = outer.adjusted(bezel, bezel, -bezel, -bezel);
        QLinearGradient shine(inner.topLeft(), inner.bottomRight());
        shine.setColorAt(0, glow);
        shine.setColorAt(1, glass);
        p.setPen(Qt::NoPen);
        p.setBrush(shine);
        p.drawRoundedRect(inner, radius * 0.4, radius * 0.4);
    };
    // Centred on x = 50, with a neck that widens by 2 on each side towards the foot. stand(56, 12,
    // 69, 30) has a neck from 44–56 at the top to 42–58 at y = 69, on a foot from 35 to 65.
    auto stand = [&](double neckTop, double neckWidth, double footY, double footWidth) {
        p.setPen(outline);
        p.setBrush(body);
        QPolygonF neck;
        neck << QPointF(50 - neckWidth / 2, neckTop) << QPointF(50 + neckWidth / 2, neckTop)
             << QPointF(50 + neckWidth / 2 + 2, footY) << QPointF(50 - neckWidth / 2 - 2, footY);
        p.drawPolygon(neck);
        p.drawRoundedRect(QRectF(50 - footWidth / 2, footY, footWidth, 3.5), 1.5, 1.5);
    };

    switch (kind) {
    case DiscoveredReceiverVisualKind::imac: {
        // One piece: the screen above a chin, on a slim stand.
        stand(56, 12, 69, 30);
        // Painted after the stand, because the casing reaches down to y = 58 and must cover the
        // neck's top, which starts at 56. The glass ends at 47, which leaves 11 units for the chin
        // against 3 above the glass.
        p.setPen(outline);
        p.setBrush(body);
        p.drawRoundedRect(QRectF(14, 6, 72, 52), 4, 4);
        QLinearGradient shine(QPointF(17, 9), QPointF(83, 47));
        shine.setColorAt(0, glow);
        shine.setColorAt(1, glass);
        p.setPen(Qt::NoPen);
        p.setBrush(shine);
        p.drawRect(QRectF(17, 9, 66, 38));
        break;
    }
    case DiscoveredReceiverVisualKind::macbookAir:
    case DiscoveredReceiverVisualKind::macbookPro: {
        screen(QRectF(20, 12, 60, 42), 3, 3);
        // The base, wider than the lid, with the notch to open it.
        p.setPen(outline);
        p.setBrush(body);
        // The lid ends at y = 54 and spans 20 to 80; the base starts one unit lower and spans 10
        // to 90, narrowing to 14–86 at its front edge.
        QPainterPath base;
        base.moveTo(10, 55);
        base.lineTo(90, 55);
        base.lineTo(86, 61);
        base.lineTo(14, 61);
        base.closeSubpath();
        p.drawPath(base);
        p.setPen(QPen(edge, 1));
        p.drawLine(QPointF(43, 56.5), QPointF(57, 56.5));
        break;
    }
    case DiscoveredReceiverVisualKind::studioDisplay:
        screen(QRectF(12, 5, 76, 48), 2.5, 2.5);
        stand(53, 8, 68, 24);
        break;
    case DiscoveredReceiverVisualKind::macMini:
    case DiscoveredReceiverVisualKind::macStudio:
    case DiscoveredReceiverVisualKind::display:
        screen(QRectF(10, 6, 80, 46), 4, 3);
        stand(52, 10, 66, 34);
        break;
    }
    // Pairs with the save above: each case leaves by break, so the caller gets back its own
    // transform, pen and brush. A new case must not return early.
    p.restore();
}

ReceiverThumbnailView::ReceiverThumbnailView(DiscoveredReceiverVisualKind kind, QWidget* parent)
    : QWidget(parent), kind_(kind) {
    setFixedSize(sizeHint());
    setObjectName("thumbnail");
}

void ReceiverThumbnailView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in from the edge, the one pixel border falls on whole pixels instead of being
    // smeared over two.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(frame.topLeft(), frame.bottomLeft());
    fill.setColorAt(0, QColor(0xf4, 0xf7, 0xfb));
    fill.setColorAt(1, QColor(0xd6, 0xe1, 0xee));
    p.setPen(QPen(QColor(0xc3, 0xcb, 0xd6), 1));
    p.setBrush(fill);
    p.drawRoundedRect(frame, 10, 10);
    paintDeviceArtwork(p, frame.adjusted(6, 5, -6, -5), kind_);
}

// The parameters are moved into the members, so the body must read receiver_ and never receiver.
// The child widgets belong to the row through their parent and go with it.
ReceiverOptionRow::ReceiverOptionRow(DiscoveredReceiver receiver, std::string selectedPathID, bool isSelected,
                                     QWidget* parent)
    : QFrame(parent), receiver_(std::move(receiver)), selectedPathID_(std::move(selectedPathID)) {
    // The style sheets in setSelected pick the row by this name, which also keeps the border off
    // the child widgets. Renaming it here alone would lose the frame.
    setObjectName("receiverRow");
    setFrameShape(QFrame::StyledPanel);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(q(receiver_.displayName));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->addWidget(new ReceiverThumbnailView(receiver_.visualKind, this));

    auto* column = new QVBoxLayout();
    column->setSpacing(1);
    auto* name = plainLabel(q(receiver_.displayName), this);
    name->setObjectName("displayName");
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    column->addWidget(name);
    if (receiver_.displayDescriptor) {
        auto* descriptor = secondaryLabel(q(*receiver_.displayDescriptor), this, 0.95);
        descriptor->setObjectName("displayDescriptor");
        column->addWidget(descriptor);
    }
    auto* endpoint = secondaryLabel(q(receiver_.endpointSummary), this, 0.85);
    endpoint->setObjectName("endpointSummary");
    // setFont replaces the label's whole font, so the reduced size is copied over from the font
    // secondaryLabel gave it.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(endpoint->font().pointSizeF());
    endpoint->setFont(mono);
    column->addWidget(endpoint);
    auto* summary = secondaryLabel(q(pathSummaryText()), this, 0.85);
    summary->setObjectName("pathSummary");
    column->addWidget(summary);
    row->addLayout(column);
    row->addStretch();

    if (receiver_.prefersWiredPath) {
        auto* wired = plainLabel("Wired", this);
        wired->setObjectName("wiredBadge");
        wired->setStyleSheet("background: #d9f2de; color: #1e6b34; border-radius: 8px; padding: 1px 8px;");
        row->addWidget(wired, 0, Qt::AlignVCenter);
    }
    // With fewer than two paths there is nothing to choose, and pathMenu_ and pathActions_ stay
    // null; updatePathMenu relies on both being set together. The button takes its own mouse
    // events, so opening the menu does not select the row.
    if (receiver_.pathOptions.size() >= 2) {
        pathMenu_ = new QToolButton(this);
        pathMenu_->setObjectName("pathMenu");
        pathMenu_->setAutoRaise(true);
        pathMenu_->setPopupMode(QToolButton::InstantPopup);
        pathMenu_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        pathMenu_->setIcon(branchIcon());
        // setMenu does not take ownership, so the button is made the menu's parent; the menu in
        // turn owns the actions and their group.
        auto* menu = new QMenu(pathMenu_);
        pathActions_ = new QActionGroup(menu);
        pathActions_->setExclusive(true);
        for (const auto& option : receiver_.pathOptions) {
            QAction* action = menu->addAction(q(pathKindLabel(option.kind)));
            action->setCheckable(true);
            action->setData(q(option.host));
            pathActions_->addAction(action);
            const std::string host = option.host;
            // The host is captured by value, and onSelectPath is looked up when the action fires,
            // so the owner may assign it after constructing the row.
            connect(action, &QAction::triggered, this, [this, host] {
                if (onSelectPath) onSelectPath(host);
            });
        }
        pathMenu_->setMenu(menu);
        row->addWidget(pathMenu_);
        updatePathMenu();
    }
    auto* mark = new SelectionMark(this);
    mark->setObjectName("selectionMark");
    selectionMark_ = mark;
    row->addWidget(mark);
    // setSelected does nothing when the value is unchanged, so the opposite is stored first to
    // make this call take effect. For an unselected row isSelected_ becomes true,
    // setSelected(false) passes the check, and the plain border is applied. The mark must exist by
    // then.
    isSelected_ = !isSelected;
    setSelected(isSelected);
}

void ReceiverOptionRow::setSelected(bool selected) {
    if (selected == isSelected_) return;
    isSelected_ = selected;
    // The header knows the mark just as a QWidget, because its class is private to this file; the
    // constructor assigns nothing but a SelectionMark.
    static_cast<SelectionMark*>(selectionMark_)->setChecked(selected);
    setStyleSheet(selected ? "#receiverRow { border: 2px solid #1f6feb; border-radius: 8px; background: #eef4fd; }"
                           : "#receiverRow { border: 1px solid #c9ced6; border-radius: 8px; }");
}

void ReceiverOptionRow::setSelectedPathID(const std::string& host) {
    selectedPathID_ = host;
    updatePathMenu();
}

void ReceiverOptionRow::updatePathMenu() {
    if (!pathMenu_) return;
    pathMenu_->setText(q(selectedPathLabel()));
    // setChecked does not emit triggered, so updating the checks from outside never calls
    // onSelectPath back.
    for (QAction* action : pathActions_->actions())
        action->setChecked(action->data().toString().toStdString() == selectedPathID_);
}

void ReceiverOptionRow::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // The release must be inside the row, so dragging off it before letting go cancels the click.
    // onSelect comes last, and no member is used after it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onSelect) onSelect();
}

} // namespace pravex
