// A fixed announcement strip. It collects nothing and opens nothing; once
// closed it stays hidden for the life of its page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: banner

    // Shadows Item.enabled on purpose: the strip's own switch must not
    // disable its close button.
    property bool enabled: false
    property string text: ""
    property string link: ""

    visible: enabled && text !== ""
    implicitHeight: visible ? content.implicitHeight + 2 * Theme.spacingSm : 0
    color: Theme.surfaceAlt
    radius: Theme.radiusSm

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: Theme.spacingSm
        spacing: Theme.spacingSm

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: banner.text
            color: Theme.textSecondary
            font.pixelSize: Theme.fontSm
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        AppButton {
            visible: banner.link !== ""
            flat: true
            text: "了解更多"
        }
        AppButton {
            objectName: "noticeClose"
            flat: true
            text: "关闭"
            ToolTip.visible: hovered
            ToolTip.text: "不再显示"
            onClicked: banner.enabled = false
        }
    }
}
