pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Zembrik.Spike

// What a device shows until it is activated: a welcome step, activation with a one-time
// invitation token, and joining an existing account with the full link code of a trusted
// device, confirmed by comparing the words both devices show. It checks nothing itself: the
// fields go to the backend as typed, and the backend's status tells how it went. The step lives
// on the window, so nothing here resets it; the fields keep their texts across steps and calls.
Rectangle {
    id: screen

    // The main window: its step, texts, palette and shared controls.
    required property var shell
    required property var backend

    readonly property int step: shell.activationStep
    // The card is dark in both themes, so the texts on it take the dark theme's colours.
    readonly property color cardColor: "#111a24"
    readonly property color cardTextPrimary: "#F4F6FB"
    readonly property color cardTextSecondary: "#9EABC0"
    // A refused confirmation keeps the words and the handshake, so they stay for another try.
    readonly property bool comparingWords: step === 2
        && (backend.target_link_state === "sas_ready"
            || (backend.target_link_state === "presence_unavailable"
                && backend.target_link_sas !== ""))

    function tr(russian, english) {
        return shell.tr(russian, english)
    }

    readonly property string primaryText: {
        if (step === 0)
            return tr("Продолжить", "Continue")
        if (backend.busy)
            return shell.connectingLabel
        if (step === 1)
            return tr("Войти", "Sign in")
        return comparingWords ? tr("Слова совпадают — подключить", "Words match — connect")
                              : tr("Начать безопасное подключение", "Start secure connection")
    }

    function primaryAction() {
        if (step === 0)
            shell.activationStep = 1
        else if (step === 1)
            backend.activate(inviteToken.text, displayName.text)
        else if (comparingWords)
            backend.confirm_existing_account_sas()
        else
            backend.connect_existing_account(existingAccountCode.text, displayName.text)
    }

    // The field that must be filled before the step can go on: the token or the code.
    readonly property var requiredField: step === 1 ? inviteToken
                                       : step === 2 && !comparingWords ? existingAccountCode
                                       : null

    // Return in a field goes on as the primary button does once the step's required field
    // holds something; before that it takes the user to that field.
    function submitFromField() {
        if (!primaryButton.enabled)
            return
        if (requiredField && shell.trimmedText(requiredField.text).length === 0)
            requiredField.forceActiveFocus(Qt.TabFocusReason)
        else
            primaryAction()
    }

    // Each step starts in its first field, a step without one on its primary button.
    function focusStep() {
        if (!visible)
            return
        if (step === 0 || comparingWords)
            primaryButton.forceActiveFocus(Qt.TabFocusReason)
        else
            displayName.forceActiveFocus(Qt.TabFocusReason)
    }

    onStepChanged: Qt.callLater(focusStep)
    onComparingWordsChanged: Qt.callLater(focusStep)
    onVisibleChanged: Qt.callLater(focusStep)
    Component.onCompleted: Qt.callLater(focusStep)

    // A join abandoned on the way back is cancelled also when none was started.
    function back() {
        if (step === 2)
            backend.cancel_existing_account_link()
        shell.activationStep = 0
    }

    color: shell.surface0

    Rectangle {
        x: -210
        y: -250
        width: 540
        height: 540
        radius: 270
        color: "#0f2b29"
        opacity: 0.55
    }

    Rectangle {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: -170
        anchors.bottomMargin: -220
        width: 420
        height: 420
        radius: 210
        color: "#13283b"
        opacity: 0.5
    }

    Rectangle {
        objectName: "onboardingCard"
        anchors.centerIn: parent
        width: 460
        height: Math.min(620, screen.height - 40)
        radius: 24
        color: screen.cardColor
        border.width: 1
        border.color: screen.shell.line

        // The column scrolls inside the card when the window is too low for all of it; the
        // status line below it, which carries the errors, stays in view. So does the primary
        // action: whenever the step, the mode or the sizes change the column moves as little as
        // it must to show the primary button whole, and a control that takes the keyboard focus
        // comes into view.
        Flickable {
            id: cardScroll
            objectName: "onboardingScroll"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: statusLine.visible ? statusLine.top : parent.bottom
            anchors.leftMargin: 38
            anchors.rightMargin: 38
            anchors.topMargin: 38
            anchors.bottomMargin: statusLine.visible ? 15 : 38
            clip: true
            contentWidth: width
            contentHeight: column.implicitHeight
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds

            // Shows `item` of the column whole, moving the column as little as it can.
            function reveal(item) {
                const top = item.mapToItem(column, 0, 0).y
                const bottom = top + item.height
                if (bottom > contentY + height)
                    contentY = Math.min(bottom - height, Math.max(0, contentHeight - height))
                if (top < contentY)
                    contentY = top
            }

            function revealPrimary() {
                contentY = Math.min(contentY, Math.max(0, contentHeight - height))
                reveal(primaryButton)
            }

            onHeightChanged: Qt.callLater(revealPrimary)
            onContentHeightChanged: Qt.callLater(revealPrimary)

            // The controls of the column that take the focus, by Tab or otherwise.
            readonly property Item focusedItem: Window.activeFocusItem
            onFocusedItemChanged: {
                for (let item = focusedItem; item !== null; item = item.parent) {
                    if (item.parent === column) {
                        reveal(focusedItem)
                        return
                    }
                }
            }

            ColumnLayout {
                id: column
                objectName: "onboardingColumn"
                width: cardScroll.width
                height: Math.max(cardScroll.height, implicitHeight)
                spacing: 15

                Rectangle {
                    objectName: "onboardingMark"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 62
                    Layout.preferredHeight: 62
                    radius: 20
                    color: screen.shell.accent

                    Text {
                        anchors.centerIn: parent
                        text: "Z"
                        textFormat: Text.PlainText
                        color: "#07110e"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 28
                        font.bold: true
                    }
                }

                Text {
                    objectName: "onboardingTitle"
                    Layout.fillWidth: true
                    Layout.topMargin: 5
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    color: screen.cardTextPrimary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                    text: screen.step === 0 ? screen.tr("Добро пожаловать", "Welcome")
                        : screen.step === 1 ? screen.tr("Вход в аккаунт", "Sign in")
                                            : screen.tr("Подключить аккаунт", "Connect account")
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }

                Text {
                    objectName: "onboardingSubtitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    textFormat: Text.PlainText
                    color: screen.cardTextSecondary
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 13
                    text: screen.step === 0
                        ? screen.tr("Приватные сообщения и звонки на вашем сервере. Для входа понадобится одноразовый токен.",
                                    "Private messages and calls on your server. You will need a one-time token to sign in.")
                        : screen.step === 1
                        ? screen.tr("Введите токен. Если это ваше первое устройство — также укажите имя.",
                                    "Enter the token. If this is your first device, also provide your name.")
                        : screen.tr("Введите полный код с доверенного устройства. Секрет не сокращается и не отправляется сторонним сервисам.",
                                    "Enter the complete code from a trusted device. The secret is never shortened or sent to third parties.")
                }

                StyledField {
                    id: displayName
                    objectName: "displayName"
                    shell: screen.shell
                    onAccepted: screen.submitFromField()
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    visible: screen.step !== 0
                    enabled: !screen.backend.busy
                    placeholderText: screen.step === 2
                        ? screen.tr("Имя этого устройства", "This device name")
                        : screen.tr("Ваше имя", "Your name")
                }

                StyledField {
                    id: inviteToken
                    objectName: "inviteToken"
                    shell: screen.shell
                    onAccepted: screen.submitFromField()
                    Layout.fillWidth: true
                    visible: screen.step === 1
                    enabled: !screen.backend.busy
                    placeholderText: screen.tr("Токен доступа", "Access token")
                }

                StyledField {
                    id: existingAccountCode
                    objectName: "existingAccountCode"
                    shell: screen.shell
                    onAccepted: screen.submitFromField()
                    Layout.fillWidth: true
                    visible: screen.step === 2 && !screen.comparingWords
                    enabled: !screen.backend.busy
                    placeholderText: screen.tr("Полный код MD1-\u2026", "Full MD1-\u2026 code")
                }

                Rectangle {
                    id: wordsPanel
                    objectName: "wordsPanel"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 100
                    visible: screen.comparingWords
                    radius: 12
                    color: "#15261f"
                    border.width: 1
                    border.color: "#315b4b"

                    Column {
                        anchors.centerIn: parent
                        width: wordsPanel.width - 24
                        spacing: 8

                        Text {
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                            textFormat: Text.PlainText
                            color: screen.cardTextSecondary
                            text: screen.tr("Сверьте слова на обоих устройствах",
                                            "Compare the words on both devices")
                        }

                        LinkWords {
                            objectName: "linkWords"
                            width: parent.width
                            shell: screen.shell
                            alignment: Qt.AlignHCenter
                            pixelSize: 17
                            weight: Font.DemiBold
                            text: screen.backend.target_link_sas
                        }
                    }
                }

                // The trusted device ended the link while this one showed its words.
                Rectangle {
                    objectName: "linkCancelledNotice"
                    Layout.fillWidth: true
                    Layout.preferredHeight: cancelledText.implicitHeight + 24
                    visible: screen.step === 2 && screen.backend.target_link_state === "cancelled"
                    radius: 12
                    color: "#231c17"
                    border.width: 1
                    border.color: "#4a3625"

                    Text {
                        id: cancelledText
                        objectName: "linkCancelledText"
                        anchors.fill: parent
                        anchors.margins: 12
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.WordWrap
                        textFormat: Text.PlainText
                        color: "#d5a66f"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 12
                        text: screen.tr("Доверенное устройство отменило подключение. Создайте на нём новый код и введите его здесь, чтобы начать заново.",
                                        "The trusted device cancelled the link. Create a new code on it and enter it here to start again.")
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                PrimaryButton {
                    id: primaryButton
                    objectName: "onboardingPrimaryButton"
                    shell: screen.shell
                    Layout.fillWidth: true
                    Layout.topMargin: screen.step === 0 ? 42 : 0
                    enabled: !screen.backend.busy
                    text: screen.primaryText
                    onClicked: screen.primaryAction()
                    onYChanged: Qt.callLater(cardScroll.revealPrimary)
                }

                FlatButton {
                    objectName: "connectExistingButton"
                    shell: screen.shell
                    palette.windowText: screen.cardTextPrimary
                    palette.buttonText: screen.cardTextPrimary
                    Layout.fillWidth: true
                    visible: screen.step === 0
                    text: screen.tr("Подключить существующий аккаунт", "Connect existing account")
                    onClicked: screen.shell.activationStep = 2
                }

                FlatButton {
                    objectName: "onboardingBackButton"
                    shell: screen.shell
                    palette.windowText: screen.cardTextPrimary
                    palette.buttonText: screen.cardTextPrimary
                    Layout.fillWidth: true
                    visible: screen.step !== 0
                    text: screen.tr("Назад", "Back")
                    onClicked: screen.back()
                }

                Rectangle {
                    objectName: "keyNotice"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 60
                    Layout.topMargin: 4
                    visible: screen.step === 1
                    radius: 12
                    color: "#231c17"
                    border.width: 1
                    border.color: "#4a3625"

                    Text {
                        anchors.fill: parent
                        anchors.margins: 12
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.WordWrap
                        textFormat: Text.PlainText
                        color: "#d5a66f"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 11
                        text: screen.tr("После активации приложение создаст E2EE-ключ этого устройства. Сверяйте код безопасности с собеседником.",
                                        "After activation the app creates this device's E2EE key. Compare the safety code with your contact.")
                    }
                }

                Item {
                    Layout.fillHeight: true
                }
            }
        }

        // Content scrolled away above fades out at the column's top edge instead of ending in
        // a cut.
        Rectangle {
            objectName: "onboardingTopFade"
            anchors.left: cardScroll.left
            anchors.right: cardScroll.right
            anchors.top: cardScroll.top
            height: 28
            visible: cardScroll.contentY > 0
            gradient: Gradient {
                GradientStop { position: 0; color: screen.cardColor }
                GradientStop {
                    position: 1
                    color: Qt.rgba(screen.cardColor.r, screen.cardColor.g, screen.cardColor.b, 0)
                }
            }
        }

        Row {
            id: statusLine
            objectName: "onboardingStatus"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 38
            visible: screen.step !== 0
            spacing: 8

            readonly property bool online: screen.backend.online

            Rectangle {
                objectName: "onboardingStatusDot"
                anchors.verticalCenter: parent.verticalCenter
                width: 7
                height: 7
                radius: 4
                color: parent.online ? screen.shell.accent : "#ef727b"
            }

            Text {
                objectName: "onboardingStatusText"
                width: Math.min(implicitWidth, cardScroll.width - 15)
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
                color: parent.online ? "#8edcbe" : "#d88389"
                font.family: "Segoe UI Variable"
                font.pixelSize: 11
                text: screen.backend.status
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
