// The conversation list on a seeded data root: four friends whose last
// entries are at 5, 9, none and 9 ms; order, search, empty states, and the
// row and bubble documents on their own.
import QtQuick
import QtTest
import Kestro
import "../shared"

Item {
    id: root
    width: 1020
    height: 620

    ChatPage {
        id: page
        anchors.fill: parent
    }

    Component {
        id: delegateComponent
        SessionDelegate {
            width: 236
        }
    }

    Component {
        id: bubbleComponent
        MessageBubble {
            width: 600
        }
    }

    GuiTestCase {
        name: "SessionList"
        when: windowShown

        function shownNames() {
            const view = findChild(page, "sessionListView")
            const rows = []
            for (let i = 0; i < view.contentItem.children.length; ++i) {
                const r = view.contentItem.children[i]
                if (r.objectName.indexOf("session_") === 0 && r.visible)
                    rows.push(r)
            }
            rows.sort((a, b) => a.y - b.y)
            return rows.map(r => r.displayName)
        }

        function test_order_and_search_data() {
            return [
                { tag: "no query: both at 9 by name, then 5, then none", query: "",
                  names: ["abc", "charlie", "delta", "echo"] },
                { tag: "'AB' finds 'abc' but not the fingerprint ABCD-0000", query: "AB", names: ["abc"] },
                { tag: "padded upper-case name", query: "  ECHO ", names: ["echo"] },
                { tag: "part of a device id", query: "2222", names: ["charlie"] },
                { tag: "part of a fingerprint", query: "3333-3", names: ["abc"] },
                { tag: "nothing matches", query: "zz", names: [] },
            ]
        }

        function test_order_and_search(data) {
            const search = findChild(page, "sessionSearch")
            typeText(search, data.query)
            tryVerify(() => JSON.stringify(shownNames()) === JSON.stringify(data.names), 2000,
                      JSON.stringify(shownNames()))
            const empty = findChild(page, "sessionEmpty")
            compare(empty.visible, data.names.length === 0)
            if (data.names.length === 0) {
                compare(findChild(page, "sessionEmptyText").text, "没有匹配的联系人")
                compare(findChild(page, "sessionEmptyAdd").visible, false)
            }
            typeText(search, "")
        }

        function test_click_opens_and_marks_the_row() {
            compare(findChild(page, "noConversationText").text, "选择左侧的联系人开始会话")
            const view = findChild(page, "sessionListView")
            const row = findChild(view.contentItem, "session_22222222222222222222222222222222")
            click(row)
            tryCompare(Kestro, "activePeer", "22222222222222222222222222222222")
            compare(row.current, true)
            compare(findChild(page, "chatView").visible, true)
            compare(findChild(page, "chatPeerName").text, "charlie")
            compare(findChild(page, "noConversation").visible, false)
            // Searching keeps the open conversation's row current.
            typeText(findChild(page, "sessionSearch"), "char")
            tryVerify(() => shownNames().length === 1)
            compare(view.currentItem.deviceId, "22222222222222222222222222222222")
            typeText(findChild(page, "sessionSearch"), "")
        }

        function test_my_profile_renames_and_copies() {
            click(findChild(page, "sessionFooter"))
            const dialog = findChild(page, "myProfileDialog")
            tryCompare(dialog, "opened", true)
            const field = findChild(dialog, "displayNameField")
            const save = findChild(dialog, "saveName")
            compare(field.text, Kestro.self.name)
            compare(save.enabled, false, "nothing to save while the name is unchanged")
            compare(findChild(dialog, "ownFingerprint").text, Kestro.self.fingerprint)
            compare(findChild(dialog, "ownDataRoot").text, Kestro.dataRoot)
            compare(findChild(dialog, "ownAddress").text, Kestro.self.addr ? Kestro.self.addr : "未监听")

            typeText(field, "   ")
            compare(save.enabled, false)
            typeText(field, " Desk 2 ")
            compare(save.enabled, true)
            click(save)
            tryCompare(Kestro.self, "name", "Desk 2")
            compare(save.enabled, false)
            // Enter saves as well.
            typeText(field, "Desk 3")
            keyClick(Qt.Key_Return)
            tryCompare(Kestro.self, "name", "Desk 3")

            // A name the engine refuses says why, beside the field.
            const error = findChild(dialog, "nameError")
            compare(error.visible, false)
            typeText(field, "x".repeat(50))
            click(save)
            tryVerify(() => error.text.indexOf("名称过长") >= 0, 2000, error.text)
            verify(error.visible)
            compare(Kestro.self.name, "Desk 3")
            typeText(field, "Desk 3")

            click(findChild(dialog, "copyFingerprint"))
            compare(Harness.clipboardText(), Kestro.self.fingerprint)
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(findChild(page, "sessionFooter").children[2].children[0].text, "Desk 3")

            // Reopening starts from the saved name, without the old refusal.
            click(findChild(page, "sessionFooter"))
            tryCompare(dialog, "opened", true)
            compare(field.text, "Desk 3")
            compare(error.visible, false)
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
        }

        function test_row_badge_time_and_summary_data() {
            const now = Date.now()
            const lastYear = new Date(new Date().getFullYear() - 1, 5, 1, 12, 0).getTime()
            return [
                { tag: "no unread", unread: 0, badge: "", last: { text: "hi", ts: now, kind: "text" },
                  summary: "hi", time: Qt.formatDateTime(new Date(now), "hh:mm") },
                { tag: "one unread", unread: 1, badge: "1", last: { text: "a.pdf", ts: lastYear, kind: "file" },
                  summary: "[文件] a.pdf", time: Qt.formatDateTime(new Date(lastYear), "yyyy-MM-dd") },
                { tag: "99 unread", unread: 99, badge: "99", last: { text: "", ts: 0, kind: "" },
                  summary: "10.0.0.9:47811", time: "" },
                { tag: "150 unread", unread: 150, badge: "99+", last: undefined, addr: "",
                  summary: "尚无消息", time: "" },
            ]
        }

        function test_row_badge_time_and_summary(data) {
            const record = { device_id: "feedfacefeedfacefeedfacefeedface", name: "", unread: data.unread,
                             addr: data.addr !== undefined ? data.addr : "10.0.0.9:47811", fingerprint: "feed-face" }
            if (data.last !== undefined)
                record.last = data.last
            const row = createTemporaryObject(delegateComponent, root, { modelData: record })
            verify(row)
            compare(row.displayName, "未命名设备")
            const badge = findChild(row, "unreadBadge")
            compare(badge.visible, data.badge !== "")
            if (data.badge !== "") {
                compare(badge.children[0].text, data.badge)
                verify(badge.width >= 18)
            }
            compare(findChild(row, "sessionSummary").text, data.summary)
            const time = findChild(row, "sessionTime")
            compare(time.text, data.time)
            // A full date fits its box, and the name stops before it.
            const name = findChild(row, "sessionName")
            verify(time.contentWidth <= time.width, "the time is cut: " + time.text)
            verify(name.x + name.width <= time.x + time.width - time.contentWidth,
                   "the name runs into the time " + time.text)
        }

        // Tab walks the page as it reads, the list's column and then the
        // conversation's, top to bottom, and Shift+Tab walks back. The
        // message box passes Tab on instead of typing it; 发送 is on the way
        // only once there is something to send.
        function test_tab_order_through_the_conversation() {
            const view = findChild(page, "sessionListView")
            click(findChild(view.contentItem, "session_22222222222222222222222222222222"))
            tryCompare(Kestro, "activePeer", "22222222222222222222222222222222")
            const input = findChild(page, "messageInput")
            input.clear()
            const search = findChild(page, "sessionSearch")
            typeText(search, "")
            const focused = () => {
                for (let it = view.Window.window.activeFocusItem; it; it = it.parent) {
                    if (it.objectName !== "")
                        return it.objectName.indexOf("session_") === 0 ? "openConversation" : it.objectName
                }
                return ""
            }
            const forward = ["sessionSearch", "sessionAddButton", "openConversation", "profileButton", "moreButton",
                             "pickFilesButton", "messageInput", "sessionSearch"]
            const walked = [focused()]
            for (let i = 1; i < forward.length; ++i) {
                keyClick(Qt.Key_Tab)
                walked.push(focused())
            }
            compare(walked, forward)
            const backward = [focused()]
            for (let i = 1; i < forward.length; ++i) {
                keyClick(Qt.Key_Backtab)
                backward.push(focused())
            }
            compare(backward, forward.slice().reverse())

            // With a text typed, Tab from the box reaches 发送 and types nothing.
            typeText(input, "see you")
            keyClick(Qt.Key_Tab)
            compare(focused(), "sendButton")
            compare(input.text, "see you")
            keyClick(Qt.Key_Tab)
            compare(focused(), "sessionSearch")
            input.clear()
        }

        // Up and Down in the list open the neighbouring conversations.
        function test_arrow_keys_move_through_the_conversations() {
            const view = findChild(page, "sessionListView")
            click(findChild(view.contentItem, "session_22222222222222222222222222222222"))
            tryCompare(Kestro, "activePeer", "22222222222222222222222222222222")
            verify(view.activeFocus, "a click gives the list the keys")
            keyClick(Qt.Key_Down)
            tryCompare(Kestro, "activePeer", "11111111111111111111111111111111")
            keyClick(Qt.Key_Up)
            keyClick(Qt.Key_Up)
            tryCompare(Kestro, "activePeer", "33333333333333333333333333333333")
            keyClick(Qt.Key_Up)   // the first stays the first
            compare(Kestro.activePeer, "33333333333333333333333333333333")
        }

        function test_bubble_kinds_sides_and_states_data() {
            return [
                { tag: "own text", msg: { kind: "text", side: "me", text: "你好，今晚加班吗？" }, name: "textBubble", right: true },
                { tag: "peer text", msg: { kind: "text", side: "peer", text: "不加" }, name: "textBubble", right: false },
                { tag: "own file, delivered", msg: { kind: "file", side: "me", text: "报告.pdf", state: "delivered" },
                  name: "fileCard", right: true, label: "已送达" },
                { tag: "peer file, offline", msg: { kind: "file", side: "peer", text: "b.zip", state: "queuedOffline" },
                  name: "fileCard", right: false, label: "对方离线，待送达" },
                { tag: "failed", msg: { kind: "file", side: "me", text: "c", state: "failed" }, name: "fileCard", right: true, label: "发送失败" },
                { tag: "unknown state", msg: { kind: "file", side: "me", text: "c", state: "done" }, name: "fileCard", right: true, label: "" },
                { tag: "notice", msg: { kind: "notice", side: "peer", text: "已成为好友（3fa9-0c1d）" }, name: "noticeLine" },
            ]
        }

        function test_bubble_kinds_sides_and_states(data) {
            const bubble = createTemporaryObject(bubbleComponent, root, { modelData: data.msg })
            verify(bubble)
            compare(bubble.objectName, data.name)
            if (data.name === "noticeLine")
                return
            const part = data.name === "fileCard" ? bubble.shown : findChild(bubble, "bubbleBox")
            verify(part.width <= bubble.maxBubble)
            compare(part.x + part.width / 2 > bubble.width / 2, data.right)
            if (data.label !== undefined)
                compare(findChild(bubble, "fileState").text, data.label)
            compare(bubble.height, Theme.spacingSm + part.height)
        }

        function test_failed_text_says_so() {
            const failed = createTemporaryObject(bubbleComponent, root,
                                                 { modelData: { kind: "text", side: "me", text: "在吗", state: "failed" } })
            const note = findChild(failed, "textFailed")
            compare(note.visible, true)
            compare(note.text, "发送失败")
            const box = findChild(failed, "bubbleBox")
            verify(note.y >= box.y + box.height, "below the bubble")
            verify(failed.height >= Theme.spacingSm + box.height + note.height, "inside the row")
            const sent = createTemporaryObject(bubbleComponent, root,
                                               { modelData: { kind: "text", side: "me", text: "在吗", state: "sent" } })
            compare(findChild(sent, "textFailed").visible, false)
        }

        // Last in name order: it removes a seeded friend.
        function test_zz_remove_through_the_confirmation() {
            const view = findChild(page, "sessionListView")
            click(findChild(view.contentItem, "session_11111111111111111111111111111111"))
            tryCompare(Kestro, "activePeer", "11111111111111111111111111111111")
            const menu = findChild(page, "moreMenu")
            const confirm = findChild(page, "removeConfirm")

            click(findChild(page, "moreButton"))
            tryCompare(menu, "opened", true)
            click(menu.itemAt(2))
            tryCompare(confirm, "opened", true)
            compare(confirm.title, "删除好友")
            click(findChild(confirm, "removeCancel"))
            tryCompare(confirm, "visible", false)
            compare(Kestro.activePeer, "11111111111111111111111111111111")
            compare(shownNames().indexOf("delta") >= 0, true)

            click(findChild(page, "moreButton"))
            tryCompare(menu, "opened", true)
            click(menu.itemAt(2))
            tryCompare(confirm, "opened", true)
            click(findChild(confirm, "removeAccept"))
            tryCompare(confirm, "visible", false)
            tryCompare(Kestro, "activePeer", "")
            compare(findChild(page, "chatView").visible, false)
            tryVerify(() => shownNames().indexOf("delta") < 0)
            compare(shownNames().length, 3)
        }

        function test_long_text_wraps_within_the_bubble_width() {
            const longText = "很长的一段话".repeat(40)
            const bubble = createTemporaryObject(bubbleComponent, root,
                                                 { modelData: { kind: "text", side: "peer", text: longText }, maxBubble: 300 })
            const box = findChild(bubble, "bubbleBox")
            compare(box.width, 300)
            verify(box.height > 60, "wrapped onto several lines")
        }
    }
}
