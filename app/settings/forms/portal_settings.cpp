/*
 * Turns receiving on or off, picks the arrival side, pairs a phone and forgets the paired ones.
 * The user's actions go to PortalReceiver or to the Portal binding of Modules, and the signals of
 * both lead to refresh(), which sets the page again from what the models report. The pairing
 * section holds a closed and an open layout at the same time, and refresh() shows one of them.
 * While a pairing window is open, a timer calls tick() to rewrite the countdown.
 */
#include "settings/forms/portal_settings.h"

#include "portal/portal_receiver.h"
#include "shell/modules.h"
#include "services/services.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace velta {

namespace {

// The QR code's modules as crisp squares, 150 × 150 with an 8-point white margin.
QPixmap qrPixmap(const QImage &qr, qreal dpr)
{
    // 150 points of code and 8 of margin on each side make 166. At a ratio of 2 the pixmap has 332
    // × 332 device pixels, and the ratio set on it lets the drawing below stay in points.
    const int side = 150 + 16;
    QPixmap pixmap(QSize(side, side) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(0, 0, side, side), 12, 12);
    // Smooth scaling would blur the edges between black and white when the small image is
    // enlarged.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(QRectF(8, 8, 150, 150), qr);
    return pixmap;
}

} // namespace

QString PortalSettings::groupedCode(const QString &code)
{
    // Takes the first three and the last three characters, so the code must have exactly six: with
    // five, the middle one would appear twice.
    return code.left(3) + QLatin1Char(' ') + code.right(3);
}

QString PortalSettings::countdown(ContinuousClock::time_point now, ContinuousClock::time_point ends)
{
    // Rounds up to whole seconds, so 0:00 appears only when the time is over: 1 ms left gives (1 +
    // 999) / 1000 = 1, and 119500 ms gives 120, shown as 2:00. An end already past gives a value
    // of zero or less, which max() holds at 0.
    const qint64 msLeft = std::chrono::duration_cast<std::chrono::milliseconds>(ends - now).count();
    qint64 left = std::max<qint64>(0, (msLeft + 999) / 1000);
    // The seconds are padded to two digits, so 65 left reads 1:05.
    return QStringLiteral("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
}

// The portal service must exist by now, since it is dereferenced at once. The order below matters:
// refresh() touches nearly every control and the timer, so it can run only after all of them have
// been created.
PortalSettings::PortalSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_portal(*models.services.portal)
    , m_modules(models.modules)
{
    FormSection *receive = addSection();
    m_receive = receive->addSwitch(QStringLiteral("Recibir desde Velta Portal"));
    m_side = receive->addPicker(QStringLiteral("Tu iPhone suele estar"),
                                {QStringLiteral("A la izquierda del ordenador"), QStringLiteral("A la derecha del ordenador")});
    // What keeps the receiver from being found or from running (publication, keyring).
    m_problem = receive->addCaption({});
    m_problem->setAccessibleName(QStringLiteral("Estado"));
    Form::setCaptionColour(m_problem, Form::orange());
    receive->setFooter(QStringLiteral("Lo que lances entra por ese lado de la pantalla y aterriza donde esté el cursor. "
                                      "Se guarda en Descargas › Velta Portal; el texto va al portapapeles."));

    FormSection *pair = addSection(QStringLiteral("Emparejar un iPhone"));
    // Closed: the button and the last paired phone.
    m_closed = new QWidget;
    auto *closedLayout = new QVBoxLayout(m_closed);
    closedLayout->setContentsMargins(0, 0, 0, 0);
    m_pairButton = new QPushButton(QStringLiteral("Emparejar un iPhone…"));
    m_pairButton->setAccessibleName(m_pairButton->text());
    closedLayout->addWidget(m_pairButton, 0, Qt::AlignLeft);
    m_lastPairedRow = new QWidget;
    auto *lastLayout = new QHBoxLayout(m_lastPairedRow);
    lastLayout->setContentsMargins(0, 0, 0, 0);
    lastLayout->addWidget(Form::plainLabel(QStringLiteral("Último emparejado")));
    lastLayout->addStretch(1);
    m_lastPaired = Form::plainLabel({});
    m_lastPaired->setAccessibleName(QStringLiteral("Último emparejado"));
    lastLayout->addWidget(m_lastPaired);
    closedLayout->addWidget(m_lastPairedRow);
    pair->addRow(m_closed);

    // Open: the QR code beside the code, its countdown and "Cancelar".
    m_open = new QWidget;
    auto *openLayout = new QHBoxLayout(m_open);
    openLayout->setContentsMargins(0, 6, 0, 6);
    openLayout->setSpacing(24);
    m_qr = new QLabel;
    m_qr->setAccessibleName(QStringLiteral("Código QR para emparejar"));
    openLayout->addWidget(m_qr);
    auto *column = new QVBoxLayout;
    column->setSpacing(8);
    column->addStretch(1);
    column->addWidget(Form::caption(QStringLiteral("Escanea el QR con Velta Portal o escribe:")));
    m_code = Form::plainLabel({});
    m_code->setAccessibleName(QStringLiteral("Código"));
    // Lets the code be copied by mouse or keyboard; a copy of the whole text includes the space
    // that groupedCode() puts in the middle.
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeFont.setPixelSize(40);
    codeFont.setWeight(QFont::DemiBold);
    m_code->setFont(codeFont);
    column->addWidget(m_code);
    m_countdown = Form::caption({});
    m_countdown->setAccessibleName(QStringLiteral("Tiempo restante"));
    m_countdown->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    column->addWidget(m_countdown);
    auto *cancel = new QPushButton(QStringLiteral("Cancelar"));
    cancel->setAccessibleName(cancel->text());
    column->addWidget(cancel, 0, Qt::AlignLeft);
    column->addStretch(1);
    openLayout->addLayout(column, 1);
    pair->addRow(m_open);
    pair->addCaption(QStringLiteral("Sin servidor: todo va por tu red local, cifrado. El código solo vale 2 minutos y "
                                    "se anula tras 5 intentos fallidos."));

    FormSection *forget = addSection();
    auto *forgetButton = new QPushButton(QStringLiteral("Olvidar todos los iPhone emparejados"));
    forgetButton->setAccessibleName(forgetButton->text());
    forgetButton->setStyleSheet(QStringLiteral("color: #ff3b30;"));
    forget->addRow(forgetButton);
    m_forgetResult = forget->addCaption({});
    m_forgetResult->setAccessibleName(QStringLiteral("Resultado"));
    forget->setFooter(QStringLiteral("Cambia la clave del ordenador: tendrás que emparejar de nuevo."));
    finish();

    // The countdown's own clock, running only while a pairing window is open.
    m_tick = new QTimer(this);
    m_tick->setInterval(1000);
    connect(m_tick, &QTimer::timeout, this, &PortalSettings::tick);

    // The lambda keeps its own copy of the binding, because this local one ends with the
    // constructor.
    Modules::Binding receiveBinding = m_modules.binding(VeltaModule::portal);
    connect(m_receive, &QAbstractButton::toggled, this, [receiveBinding](bool on) { receiveBinding.set(on); });
    // Index 0 is the left side, in the order of the labels given to addPicker(); refresh() maps it
    // back the same way, so the three must change together. QComboBox::activated comes only from
    // the user's choice, not from setCurrentIndex().
    connect(m_side, &QComboBox::activated, this, [this](int i) {
        m_portal.setSide(i == 0 ? PortalReceiver::Side::left : PortalReceiver::Side::right);
    });
    connect(m_pairButton, &QAbstractButton::clicked, &m_portal, &PortalReceiver::beginPairing);
    connect(cancel, &QAbstractButton::clicked, &m_portal, &PortalReceiver::cancelPairing);
    connect(forgetButton, &QAbstractButton::clicked, this, [this] {
        // Set before the call, so that a signal sent from inside forgetPairedPhones() already
        // finds refresh() treating the outcome as the answer to this request.
        m_forgetAsked = true;
        m_portal.forgetPairedPhones();
    });

    connect(&m_modules, &Modules::statesChanged, this, &PortalSettings::refresh);
    for (auto signal : {&PortalReceiver::runningChanged, &PortalReceiver::sideChanged,
                        &PortalReceiver::pairingChanged, &PortalReceiver::lastPairedChanged,
                        &PortalReceiver::errorChanged})
        connect(&m_portal, signal, this, &PortalSettings::refresh);
    refresh();
}

void PortalSettings::refresh()
{
    // Without the blocker, setChecked() would emit toggled() and write the module's state back
    // through the binding.
    const QSignalBlocker b1(m_receive), b2(m_side);
    bool moduleOn = m_modules.isOn(VeltaModule::portal);
    m_receive->setChecked(moduleOn);
    m_side->setCurrentIndex(m_portal.side() == PortalReceiver::Side::left ? 0 : 1);

    // Both the code and its end are needed: the code is dereferenced below, and the countdown has
    // nothing to show without the end.
    bool open = m_portal.pairingCode() && m_portal.pairingEnds();
    m_open->setVisible(open);
    m_closed->setVisible(!open);
    if (open) {
        QImage qr = m_portal.qrImage();
        // With no image the label is hidden, and the pairing can still go on with the typed code.
        m_qr->setVisible(!qr.isNull());
        if (!qr.isNull())
            m_qr->setPixmap(qrPixmap(qr, devicePixelRatioF()));
        m_code->setText(groupedCode(*m_portal.pairingCode()));
        // Fills the countdown at once; the timer's first timeout comes a second later, and until
        // then the label would be empty or show the last pairing's time.
        tick();
        m_tick->start();
    } else {
        m_tick->stop();
    }
    // Pairing needs the module switched on and the receiver really running; the two can differ,
    // for example when the receiver failed to start.
    m_pairButton->setEnabled(moduleOn && m_portal.running());
    m_lastPairedRow->setVisible(m_portal.lastPaired().has_value());
    m_lastPaired->setText(m_portal.lastPaired().value_or(QString()));

    // After a forget request, the error is shown beside that button instead, so the same message
    // does not appear twice on the page.
    const QString problem = m_forgetAsked ? QString() : m_portal.error();
    m_problem->setText(problem);
    m_problem->setVisible(!problem.isEmpty());

    // The result of "Olvidar…": the receiver's failure, or the new key once it runs again.
    if (!m_portal.error().isEmpty() && m_forgetAsked) {
        // An error wins over the running state. When there is neither an error nor a running
        // receiver, as during a restart, no branch applies and the caption keeps its text.
        m_forgetResult->setText(m_portal.error());
        Form::setCaptionColour(m_forgetResult, Form::orange());
    } else if (m_forgetAsked && m_portal.running()) {
        m_forgetResult->setText(QStringLiteral("Clave nueva: los iPhone emparejados antes tendrán que emparejar de nuevo."));
        Form::setCaptionColour(m_forgetResult, Form::secondary(this));
    }
    // The caption starts empty, so it takes no room until there is a result to show.
    m_forgetResult->setVisible(!m_forgetResult->text().isEmpty());
}

void PortalSettings::tick()
{
    // The end is read afresh on each tick; if it is gone, the text is left alone and refresh() is
    // what closes the layout.
    if (std::optional<ContinuousClock::time_point> ends = m_portal.pairingEnds())
        m_countdown->setText(countdown(ContinuousClock::now(), *ends));
}

} // namespace velta
