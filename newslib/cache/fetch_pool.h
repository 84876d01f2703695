// What the handlers ask of the coordinator of several connections that a
// conversation fetches for (pool/article_pool.h, a room above them): the
// header fetch whether the run is under way (a helper connection works under
// the newsgroup lock its first conversation holds), the article requests
// where to hand over. The conversation holds it as c.pool.
#pragma once

struct Conversation;

class fetch_pool {
  public:
    // The jobs are known and the pool runs the rest of the command.
    virtual bool started() const = 0;
    // From set_up_for_reading_articles, with the header file open after its
    // range line: the first conversation collects the jobs and starts; a
    // helper starts on the jobs known. 0 when requests went out, -1 when the
    // conversation is to end.
    virtual int start(Conversation& c) = 0;
    // Handler of WAITING_FOR_ARTICLE_REPLY for the pool's conversations.
    virtual int process_replies(Conversation& c) = 0;
    // The conversation asks by Message-ID (get-nzb, a fill server): its
    // command starts on the jobs after the login, with no GROUP.
    virtual bool asks_by_id(const Conversation& c) const = 0;

  protected:
    ~fetch_pool() = default;
};
