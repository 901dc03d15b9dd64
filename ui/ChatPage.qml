// The conversation page: friends on the left, the open conversation on the
// right, and the dialogs that adding friends and profiles need.
import QtQuick
import QtQuick.Controls

Item {
    id: page
    objectName: "chatPage"

    function openAddFriend() {}
    function openMyProfile() {}
    function pickFilesForActive() {}
    function closeDialogs() {}

    Text {
        anchors.centerIn: parent
        text: "选择左侧的联系人开始会话"
        color: Theme.textMuted
        font.pixelSize: Theme.fontSm
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
