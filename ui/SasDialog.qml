// The comparison code of a pairing, shown for the person to check against the
// other screen. It never asks for the other side's code.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "sasDialog"

    property string code: ""

    title: "确认对端身份"
    width: 460
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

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

    onAccepted: Kestro.confirmSas(true, dialog.code)
    onRejected: Kestro.confirmSas(false, dialog.code)

    ColumnLayout {
        width: parent.width
        spacing: Theme.spacingMd

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: "请把下面这组数字，与对端设备屏幕上显示的验证码逐一比对。两者相同，说明这次连接没有被中间人劫持。"
            color: Theme.textSecondary
            font.pixelSize: Theme.fontMd
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 88
            color: Theme.accentSoft
            radius: Theme.radiusMd
            border.width: 1
            border.color: Theme.accent
            Text {
                objectName: "sasCode"
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: dialog.code
                color: Theme.textPrimary
                font.pixelSize: 36
                font.bold: true
                font.letterSpacing: 4
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: warningText.implicitHeight + 2 * Theme.spacingMd
            color: Theme.surfaceAlt
            radius: Theme.radiusSm
            Text {
                id: warningText
                textFormat: Text.PlainText
                anchors.fill: parent
                anchors.margins: Theme.spacingMd
                text: "验证码只在两端屏幕上显示，程序之间不会互相传递它。如果有人要求你把这组数字报给他，请立即中止配对。"
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    footer: DialogButtonBox {
        // Buttons keep their own widths: stretched ones are laid out before
        // they are stretched and overlap on the first frame.
        alignment: Qt.AlignRight
        background: null
        padding: Theme.spacingLg
        topPadding: 0
        AppButton {
            objectName: "sasMatch"
            variant: "primary"
            text: "一致，继续"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
        AppButton {
            objectName: "sasMismatch"
            text: "不一致，中止"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
