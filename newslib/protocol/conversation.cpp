// Making and ending a conversation: its start values are those of its
// members; ending it closes whatever it still holds.
#include "protocol.h"

Conversation::Conversation(display_surface* display_to)
    : display(display_to), article_count(own_article_count)
{
}

Conversation::Conversation(display_surface* display_to, int& article_counter)
    : display(display_to), article_count(article_counter)
{
}

Conversation::~Conversation()
{
    for (FILE** f : {&fd, &sfd}) {
        if (*f) {
            std::fclose(*f);
            *f = nullptr;
        }
    }
    release_newsgroup_list(*this);
    if (socket_open) {
        net_close(sm.sockNews);
        socket_open = false;
    }
}
