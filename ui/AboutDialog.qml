// About: the brand, the version, this device's short identifier and the suite.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "aboutDialog"

    title: "关于 Kestro"
    width: 480
    modal: true
    // Escape reaches a dialog only while it holds the focus.
    focus: true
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

    component InfoLine: Text {
        textFormat: Text.PlainText
        Layout.fillWidth: true
        color: Theme.textSecondary
        font.pixelSize: Theme.fontSm
        wrapMode: Text.WrapAnywhere
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ColumnLayout {
        width: parent.width
        spacing: Theme.spacingSm

        Image {
            Layout.alignment: Qt.AlignHCenter
            source: "qrc:/qt/qml/Kestro/resources/brand-mark.svg"
            sourceSize: Qt.size(104, 104)
            Layout.preferredWidth: 52
            Layout.preferredHeight: 52
            Accessible.role: Accessible.Graphic
            Accessible.name: "岚石传书"
        }
        Text {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: "岚石传书"
            color: Theme.textPrimary
            font.pixelSize: Theme.fontLg
            font.bold: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: "团队文件摆渡与知识库"
            color: Theme.textSecondary
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.border }

        InfoLine { text: "版本：%1".arg(Kestro.version) }
        InfoLine { objectName: "aboutDeviceId"; text: "本机标识：%1".arg(Kestro.deviceId.substring(0, 16)) }
        InfoLine { text: "加密套件：%1".arg(Kestro.cryptoSuite) }
        InfoLine { text: "传输全程端到端加密，不提供关闭选项。"; color: Theme.textMuted }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.border }

        Row {
            spacing: Theme.spacingXs
            Repeater {
                model: ["许可协议", "隐私政策", "开源组件", "版权声明"]
                delegate: AppButton {
                    required property string modelData
                    variant: "link"
                    text: modelData
                }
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
            variant: "primary"
            text: "关闭"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
