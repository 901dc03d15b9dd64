// The library account: sign in with an 8-digit number, or ask the Hub for a
// new number and keep it on screen until the user has written it down.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "accountDialog"

    // 0 sign in, 1 new number
    property int mode: 0
    property string errorText: ""
    property string issuedNumber: ""

    // "登录" or "申请新号"; switching clears the error.
    component ModeTab: Item {
        id: modeTab
        required property int mode
        required property string label
        readonly property bool active: dialog.mode === mode
        width: modeText.implicitWidth
        height: modeText.implicitHeight + 8
        Accessible.role: Accessible.PageTab
        Accessible.name: label
        Text {
            id: modeText
            textFormat: Text.PlainText
            text: modeTab.label
            color: modeTab.active ? Theme.accent : Theme.textSecondary
            font.pixelSize: Theme.fontMd
            font.bold: modeTab.active
        }
        Rectangle {
            visible: modeTab.active
            anchors.bottom: parent.bottom
            width: parent.width
            height: 2
            color: Theme.accent
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: dialog.mode = modeTab.mode
        }
    }

    function openFor(m) {
        dialog.mode = m === undefined ? 0 : m
        dialog.errorText = ""
        dialog.issuedNumber = ""
        passwordField.text = ""
        numberField.text = ""
        dialog.open()
    }

    function submit() {
        dialog.errorText = ""
        if (dialog.mode === 0) {
            const number = numberField.text.trim()
            if (number.length !== 8) {
                dialog.errorText = "岚石号是 8 位数字"
                return
            }
            Hub.signIn(number, passwordField.text)
        } else {
            if (passwordField.text.length < 8) {
                dialog.errorText = "密码至少 8 位"
                return
            }
            Hub.registerAccount(passwordField.text)
        }
    }

    function focusFirst() {
        if (dialog.mode === 0)
            numberField.forceActiveFocus()
        else
            passwordField.forceActiveFocus()
    }

    title: "岚石账号"
    width: 420
    modal: true
    // Escape reaches a dialog only while it holds the focus.
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

    onAboutToShow: dialog.errorText = ""
    onOpened: dialog.focusFirst()
    onModeChanged: {
        dialog.errorText = ""
        if (dialog.visible)
            dialog.focusFirst()
    }

    Connections {
        target: Hub
        enabled: dialog.visible
        function onFailed(text) { dialog.errorText = text }
        function onNotice(text) { dialog.errorText = "" }
        function onAccountChanged() {
            if (!Hub.signedIn)
                return
            dialog.issuedNumber = Hub.kestroNumber
            // A new number stays on screen so it can be copied.
            if (dialog.mode === 0)
                dialog.close()
        }
    }

    background: Rectangle {
        color: Theme.surface
        border.color: Theme.border
        radius: Theme.radiusMd
    }
    header: Label {
        text: dialog.title
        padding: Theme.spacingLg
        bottomPadding: 0
        color: Theme.textPrimary
        font.pixelSize: Theme.fontLg
        font.bold: true
        Accessible.role: Accessible.TitleBar
        Accessible.name: text
    }
    footer: Item {
        implicitHeight: footerRow.implicitHeight + Theme.spacingLg
        RowLayout {
            id: footerRow
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.rightMargin: Theme.spacingLg
            spacing: Theme.spacingSm
            AppButton {
                objectName: "accountDismiss"
                text: dialog.issuedNumber !== "" ? "我已记下" : "取消"
                onClicked: dialog.close()
            }
            AppButton {
                objectName: "accountSubmit"
                variant: "primary"
                visible: dialog.issuedNumber === ""
                enabled: !Hub.busy
                text: dialog.mode === 0 ? "登录" : "创建号码"
                onClicked: dialog.submit()
            }
        }
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: Theme.spacingMd

        Row {
            spacing: Theme.spacingLg
            ModeTab { mode: 0; label: "登录"; objectName: "modeSignIn" }
            ModeTab { mode: 1; label: "申请新号"; objectName: "modeRegister" }
        }

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: dialog.mode === 0 ? "用 8 位岚石号登录。号码只是身份，不作为任何加密凭据。"
                                    : "号码由服务端随机发放，不含任何身份信息，且终身不可更改。"
            color: Theme.textMuted
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        AppTextField {
            id: numberField
            objectName: "numberField"
            Layout.fillWidth: true
            visible: dialog.mode === 0
            placeholderText: "8 位岚石号"
            maximumLength: 8
            inputMethodHints: Qt.ImhDigitsOnly
            validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
            font.family: Theme.monoFamily
            onAccepted: passwordField.forceActiveFocus()
        }

        AppTextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            placeholderText: dialog.mode === 0 ? "密码" : "设置密码（至少 8 位）"
            echoMode: TextInput.Password
            onAccepted: {
                if (dialog.issuedNumber === "" && !Hub.busy)
                    dialog.submit()
            }
        }

        Rectangle {
            objectName: "receiptBox"
            Layout.fillWidth: true
            visible: dialog.issuedNumber !== ""
            implicitHeight: receipt.implicitHeight + 2 * Theme.spacingMd
            color: Theme.accentSoft
            border.color: Theme.accentLine
            radius: Theme.radiusSm
            ColumnLayout {
                id: receipt
                anchors.fill: parent
                anchors.margins: Theme.spacingMd
                spacing: Theme.spacingXs
                Text {
                    textFormat: Text.PlainText
                    text: "你的岚石号"
                    color: Theme.textSecondary
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                TextEdit {
                    objectName: "issuedNumberText"
                    text: dialog.issuedNumber
                    readOnly: true
                    selectByMouse: true
                    color: Theme.textPrimary
                    selectionColor: Theme.accent
                    selectedTextColor: Theme.textOnAccent
                    font.family: Theme.monoFamily
                    font.pixelSize: 26
                    font.bold: true
                    font.letterSpacing: 3
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "你的岚石号 " + text
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "请抄下来。好友要靠它找到你，丢了只能用密码找回同一账号。"
                    color: Theme.textSecondary
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Text {
            objectName: "accountError"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            visible: dialog.errorText !== ""
            wrapMode: Text.Wrap
            text: dialog.errorText
            color: Theme.danger
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: "服务端：%1".arg(Hub.serverUrl)
            elide: Text.ElideMiddle
            color: Theme.textMuted
            font.family: Theme.monoFamily
            font.pixelSize: Theme.fontXs
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
